/*
 * Checks how option values reach the metric agent's settings, how a configuration stored at the
 * service fills in options, and how the resulting configuration is reported back. Options and
 * settings are process-wide, so the tests that use them share one registration and return to the
 * defaults through ResetSettings. The startup tests hand ApplyStoredConfig and ReportConfig
 * functions that record their arguments and answer with a prepared reply, so the service's side is
 * played inside the process.
 */
#include "agents/metricagent/config_init.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agents/metricagent/settings.h"
#include "log/recording_destination.h"

namespace qz::metricagent {
namespace {

// The options can be registered only once in a process; the tests that need them share one
// registration.
void registerOptionsOnce() {
  // The initializer of a function-local static runs on the first call only, so each test can call
  // this without knowing whether another test ran before it.
  static const bool registered = [] {
    Config().Name = kName;
    Config().Init();
    RegisterOptions();
    return true;
  }();
  (void)registered;
}

// The separator is comma and space together: "12, 34" gives two ids, while "12,34" stays one piece
// and fails as a number. A trailing separator leaves an empty last piece, which is an error, yet
// an entirely empty text is a valid, empty whitelist.
TEST(SampleTextWhitelistTest, SplitsOnlyAtCommaAndSpace) {
  struct Case {
    std::string in;
    std::vector<uint64_t> ids;
    std::string error;
  };
  // 18446744073709551615 is 2^64 - 1, the largest uint64_t, so it parses, and the next number must
  // be refused rather than wrap to 0. The error quotes just the offending piece, as "x" for "12,
  // x".
  const Case cases[] = {
      {"", {}, ""},
      {"12, 34", {12, 34}, ""},
      {"18446744073709551615", {18446744073709551615u}, ""},
      {"12,34", {}, "strconv.ParseUint: parsing \"12,34\": invalid syntax"},
      {"12, x", {}, "strconv.ParseUint: parsing \"x\": invalid syntax"},
      {"12, ", {}, "strconv.ParseUint: parsing \"\": invalid syntax"},
      {"-1", {}, "strconv.ParseUint: parsing \"-1\": invalid syntax"},
      {"18446744073709551616",
       {},
       "strconv.ParseUint: parsing \"18446744073709551616\": value out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = ParseSampleTextWhitelist(c.in);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(got.has_value());
    // The parser's result is a map used as a set, so the expected one holds true for each id.
    std::map<uint64_t, bool> want;
    for (uint64_t id : c.ids) {
      want[id] = true;
    }
    EXPECT_EQ(*got, want);
  }
}

// The directory may come with or without a trailing slash; either way one slash stands before the
// name. The number follows an underscore, and 0 is written out too.
TEST(LogFilePathTest, JoinsDirectoryAndName) {
  EXPECT_EQ(LogFilePath("/var/log/orvasta/", "qz-redis-metrics", 1234),
            "/var/log/orvasta/qz-redis-metrics_1234.log");
  EXPECT_EQ(LogFilePath("logs", "a", 0), "logs/a_0.log");
}

// Every option writes the setting named after it, and ResetSettings puts each group back to
// the defaults the usage screen shows without moving the settings the options write.
TEST(SettingsTest, OptionsWriteTheirSettingsAndResetRestoresTheDefaults) {
  registerOptionsOnce();
  // The fields written and byDefault hold the setting as read formats it, not the option's own
  // text: "2m" is expected as 120000000000, because the duration's count is in nanoseconds.
  struct Case {
    std::string option, value, written, byDefault;
    std::function<std::string()> read;
  };
  const auto text = [](auto v) { return fmt::format("{}", v); };
  const Case cases[] = {
      {"host-id", "9", "9", "0", [&] { return text(Current().host.HostID); }},
      {"lock-dir", "/l", "/l", "/var/lock/orvasta", [] { return Current().host.lockDir; }},
      {"aggr-uri", "a:1", "a:1", "127.0.0.1:8034",
       [] { return Current().aggregator.AggregatorURI; }},
      {"api-uri", "https://x/api", "https://x/api", "https://api.orvasta.com/api",
       [] { return Current().api.apiUri; }},
      {"event-resend-period", "2m", "120000000000", "3600000000000",
       [&] { return text(Current().api.EventResendPeriod.count()); }},
      {"log-max-size", "7", "7", "50", [&] { return text(Current().log.logMaxSizeMB); }},
      {"fault-interlude", "1s", "1000000000", "120000000000",
       [&] { return text(Current().fault.FaultInterlude.count()); }},
      {"robust-rate", "2.5", "2.5", "1",
       [&] { return text(Current().robust.robustnessRatePerSec); }},
      {"license", "true", "true", "false", [&] { return text(Current().info.license); }},
      {"sample-interval", "1.5", "1.5", "360",
       [&] { return text(Current().sampling.SampleIntervalSec); }},
      {"sample-rate-limit", "3", "3", "120",
       [&] { return text(Current().sampling.SampleRateLimitSec); }},
      {"sample-text-whitelist", "1, 2", "1, 2", "",
       [] { return Current().sampling.sampleTextWhitelistText; }},
  };
  // The second round shows that the options still write to the live settings after a reset. If
  // ResetSettings moved the settings to other storage, read would no longer see the value just
  // set.
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.option + " in round " + std::to_string(round));
      ASSERT_TRUE(Config().Set(c.option, c.value).has_value());
      EXPECT_EQ(c.read(), c.written);
    }
    // These filters are not among the settings the table reads, so they are changed directly to
    // show that the reset covers them as well.
    Current().filters.SampleTextWhitelist[1] = true;
    Current().filters.SampleOnlyComments = true;
    ResetSettings();
    for (const Case& c : cases) {
      SCOPED_TRACE(c.option + " after reset in round " + std::to_string(round));
      EXPECT_EQ(c.read(), c.byDefault);
    }
    EXPECT_TRUE(Current().filters.SampleTextWhitelist.empty());
    EXPECT_FALSE(Current().filters.SampleOnlyComments);
  }
}

// The stored configuration and the configuration report go through recording fakes of the
// service's calls.
class ApiStartupTest : public ::testing::Test {
 protected:
  ApiStartupTest() {
    registerOptionsOnce();
    // The reset has to come before the host is set, as it puts HostID back to 0.
    ResetSettings();
    Current().host.HostID = 9;
  }
  ~ApiStartupTest() override { ResetSettings(); }

  struct Fetch {
    uint64_t host;
    std::string agent;
  };
  struct Report {
    uint64_t host;
    std::string agent;
    api_client::ConfigData data;
  };

  GetConfigFunc get(api_client::ApiResult<api_client::StringMap> reply) {
    return [this, reply](uint64_t host, std::string_view agent) {
      // The agent's name arrives as a view, so the record makes a string of its own that lasts
      // beyond the call.
      fetches_.push_back({host, std::string(agent)});
      return reply;
    };
  }
  // Pass nullopt for a report the service accepts. An error is returned only after the report has
  // been recorded, so a test can still inspect what was sent.
  ReportConfigFunc report(std::optional<Error> err) {
    return [this, err](uint64_t host, std::string_view agent, const api_client::ConfigData& data) {
      reports_.push_back({host, std::string(agent), data});
      return api_client::ApiResult<void>{.Err = err};
    };
  }

  std::vector<Fetch> fetches_;
  std::vector<Report> reports_;
};

TEST_F(ApiStartupTest, StoredConfigFillsOnlyOptionsNothingElseSet) {
  ASSERT_TRUE(Config().Set("log-max-size", "7").has_value());
  log::testing::ScopedRecording rec;
  // Of these four entries only log-max-backups takes effect. The value that does not parse and the
  // unknown option neither stop the call nor leave a log line, which the empty recording at the
  // end checks.
  ApplyStoredConfig(get({.Data = {{"log-max-size", "99"},
                                  {"log-max-backups", "3"},
                                  {"log-level", "not a number"},
                                  {"no-such-option", "1"}}}));
  ASSERT_EQ(fetches_.size(), 1u);
  EXPECT_EQ(fetches_[0].host, 9u);
  EXPECT_EQ(fetches_[0].agent, kName);
  EXPECT_EQ(Current().log.logMaxSizeMB, 7);   // set locally first
  EXPECT_EQ(Current().log.logMaxBackups, 3);  // taken from the service
  EXPECT_EQ(Current().log.logLevel, 4);       // a rejected value is dropped
  EXPECT_TRUE(log::testing::TaggedLines(rec).empty());
}

TEST_F(ApiStartupTest, FailedFetchChangesNothingAndIsLogged) {
  log::testing::ScopedRecording rec;
  // The reply carries data as well as an error, and the error decides: the stored 3 is ignored and
  // the default of 5 stays.
  ApplyStoredConfig(get({.Data = {{"log-max-backups", "3"}},
                         .Err = Error("HTTP Status Code: 500 Internal Server Error")}));
  EXPECT_EQ(Current().log.logMaxBackups, 5);
  EXPECT_EQ(log::testing::TaggedLines(rec),
            std::vector<std::string>{"[WARN] failed to get config from the API: HTTP Status "
                                     "Code: 500 Internal Server Error"});
}

TEST_F(ApiStartupTest, ReportSendsTheMaskedConfigurationAndLogsAFailure) {
  ASSERT_TRUE(Config().Set("api-token", "secret-token").has_value());
  log::testing::ScopedRecording rec;
  // The call returns normally although the report is refused; the warning is the failure's only
  // trace here.
  ReportConfig(report(Error("HTTP Status Code: 503 Service Unavailable")));
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_EQ(reports_[0].host, 9u);
  EXPECT_EQ(reports_[0].agent, kName);
  // Stops the test here if Elems is empty, since the lines below dereference it.
  ASSERT_TRUE(reports_[0].data.Elems);
  EXPECT_EQ(reports_[0].data.Elems->at("api-token"),
            (api_client::ConfigElem{.Value = "****", .Sensitive = true}));
  EXPECT_EQ(reports_[0].data.Elems->at("host-id").Value, "9");
  EXPECT_EQ(log::testing::TaggedLines(rec),
            std::vector<std::string>{
                "[WARN] can't report config to API: HTTP Status Code: 503 Service Unavailable"});
}

TEST_F(ApiStartupTest, NothingGoesToTheServiceWhenFetchConfigIsOff) {
  // This one setting governs both directions, the fetch and the report, so neither function may be
  // called.
  Current().api.fetchConfig = false;
  ApplyStoredConfig(get({.Data = {{"log-max-backups", "3"}}}));
  ReportConfig(report(std::nullopt));
  EXPECT_TRUE(fetches_.empty());
  EXPECT_TRUE(reports_.empty());
  EXPECT_EQ(Current().log.logMaxBackups, 5);
}

}  // namespace
}  // namespace qz::metricagent
