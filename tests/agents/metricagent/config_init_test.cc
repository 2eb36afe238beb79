#include "agents/metricagent/config_init.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <string>

#include "agents/metricagent/settings.h"

namespace qz::metricagent {
namespace {

TEST(SampleTextWhitelistTest, SplitsOnlyAtCommaAndSpace) {
  struct Case {
    std::string in;
    std::vector<uint64_t> ids;
    std::string error;
  };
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
    std::map<uint64_t, bool> want;
    for (uint64_t id : c.ids) {
      want[id] = true;
    }
    EXPECT_EQ(*got, want);
  }
}

TEST(LogFilePathTest, JoinsDirectoryAndName) {
  EXPECT_EQ(LogFilePath("/var/log/orvasta/", "qz-redis-metrics", 1234),
            "/var/log/orvasta/qz-redis-metrics_1234.log");
  EXPECT_EQ(LogFilePath("logs", "a", 0), "logs/a_0.log");
}

// Every option writes the setting named after it, and ResetSettings puts each group back to
// the defaults the usage screen shows without moving the settings the options write.
TEST(SettingsTest, OptionsWriteTheirSettingsAndResetRestoresTheDefaults) {
  Config().Name = kName;
  Config().Init();
  RegisterOptions();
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
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.option + " in round " + std::to_string(round));
      ASSERT_TRUE(Config().Set(c.option, c.value).has_value());
      EXPECT_EQ(c.read(), c.written);
    }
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

}  // namespace
}  // namespace qz::metricagent
