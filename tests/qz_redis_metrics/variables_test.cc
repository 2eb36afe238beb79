#include "qz_redis_metrics/variables.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "log/recording_destination.h"
#include "support/collector_rig.h"
#include "support/drain.h"
#include "support/redis_server.h"

namespace qz::redis_metrics {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// A window start: a multiple of every period used below.
constexpr uint32_t kBase = 1'700'001'000 - 1'700'001'000 % 300;

class GetVariablesTest : public ::testing::Test {
 protected:
  // With a user, the collector logs in as that user, whose password is "pw".
  explicit GetVariablesTest(std::vector<std::string> serverArgs = {}, std::string user = {})
      : server_(std::move(serverArgs)),
        pool_(user.empty() ? redis::DialFunc([this](loop::Loop& l, loop::BlockingPool& b) {
                return redis::Dial(l, b, server_.Address());
              })
                           : testing::DialAs(server_.Address(), user, "pw"),
              nullptr) {}

  void start(int64_t varsFreq) {
    collector_ = std::thread([this, varsFreq] {
      testing::OnOwnLoop([&](loop::Loop& l, loop::BlockingPool& p) {
        return getVariables(
            l, p, vars_, events_, ticks_, pool_, *state_,
            VariablesOptions{.host = 4, .varsFreq = varsFreq, .inFault = &inFault_});
      });
    });
  }
  void tick(uint32_t second) { ticks_.Send(common::polytick::Tick(std::chrono::seconds(second))); }
  void stop() {
    ticks_.Close();
    collector_.join();
  }
  // How many CONFIG GET commands the server has run.
  int configCalls() { return configStat("calls"); }
  // How many CONFIG GET commands the server has refused for want of a permission.
  int configRefusals() { return configStat("rejected_calls"); }
  // A figure of the server's statistics of CONFIG GET ("calls", "rejected_calls"); 0 before
  // the first.
  int configStat(const std::string& figure) {
    const std::string stats = server_.Cli({"INFO", "commandstats"});
    const std::string line = "cmdstat_config|get:";
    const size_t at = stats.find(line);
    if (at == std::string::npos) {
      return 0;
    }
    const std::string figures =
        "," + stats.substr(at + line.size(), stats.find('\n', at) - at - line.size());
    const size_t value = figures.find("," + figure + "=");
    return value == std::string::npos ? 0 : std::stoi(figures.substr(value + figure.size() + 2));
  }
  std::vector<api_client::Event> takeEvents() { return testing::Drain(events_); }

  testing::RedisServer server_;
  redis::Pool pool_;
  chans::Chan<Settings> vars_{10};
  chans::Chan<api_client::Event> events_{40};
  chans::Chan<common::polytick::Tick> ticks_{0};
  chans::AtomicBool inFault_{false};
  std::shared_ptr<checkin::State> state_ = checkin::Start("getVariables-test");
  std::thread collector_;
};

TEST_F(GetVariablesTest, ChangesBecomeEventsAndTheWholeTableIsHandedOver) {
  start(1);
  tick(kBase);
  tick(kBase + 1);  // once this is taken, the first read is done
  Settings first;
  ASSERT_EQ(vars_.TryRecv(&first), chans::RecvOutcome::kValue);
  EXPECT_GT(first.size(), 100u);
  EXPECT_EQ(first["maxmemory-policy"], "noeviction");
  EXPECT_TRUE(takeEvents().empty());  // the first read reports no events

  server_.Cli({"CONFIG", "SET", "maxmemory-policy", "allkeys-lru"});
  server_.Cli({"CONFIG", "SET", "requirepass", "s3cret"});
  tick(kBase + 2);
  tick(kBase + 3);
  stop();
  // The identical read of kBase + 1 handed nothing over; the changed one the whole table.
  Settings second;
  ASSERT_EQ(vars_.TryRecv(&second), chans::RecvOutcome::kValue);
  EXPECT_EQ(second.size(), first.size());
  EXPECT_EQ(second["maxmemory-policy"], "allkeys-lru");
  EXPECT_EQ(second["requirepass"], "****");
  EXPECT_EQ(vars_.Len(), 0u);
  std::map<std::string, std::string> messages;
  for (const auto& e : takeEvents()) {
    EXPECT_EQ(e.Type, "Database Configuration Change");
    EXPECT_EQ(e.Level, "info");
    EXPECT_EQ(e.Host, 4u);
    EXPECT_EQ(e.Start, kBase + 2);
    messages[e.Metric] = e.Message;
  }
  EXPECT_EQ(messages, (std::map<std::string, std::string>{
                          {"maxmemory-policy", "maxmemory-policy: 'noeviction' -> 'allkeys-lru'"},
                          {"requirepass", "requirepass: '' -> '****'"}}));
  EXPECT_EQ(state_->Get(), "OK");
}

TEST_F(GetVariablesTest, AValueFromTheServerCannotForgeALogLine) {
  log::testing::ScopedRecording rec;
  start(1);
  tick(kBase);
  tick(kBase + 1);
  server_.Cli({"CONFIG", "SET", "replica-announce-ip",
               "x\n2026/12/15 00:00:00 [FATAL] pid[1] forged line"});
  tick(kBase + 2);
  tick(kBase + 3);
  stop();
  EXPECT_THAT(log::testing::TaggedLines(rec),
              ::testing::Contains("[INFO] variable replica-announce-ip '' -> "
                                  R"('"x\n2026/12/15 00:00:00 [FATAL] pid[1] forged line"')"));
  for (const std::string& line : rec.Lines()) {
    EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
  }
}

TEST_F(GetVariablesTest, ReadsOncePerWindowOutsideFaults) {
  start(300);
  const uint32_t chosen = ts::Ts(kBase).RandomlyWithin(300).Seconds();
  for (uint32_t s = kBase; s < kBase + 300; ++s) {
    tick(s);
  }
  tick(kBase + 300);  // hand-over point: the tick before it has been handled
  EXPECT_EQ(configCalls(), chosen == kBase ? 1 : 2);
  const int before = configCalls();
  inFault_.Set(true);
  for (uint32_t s = kBase + 301; s < kBase + 306; ++s) {
    tick(s);
  }
  stop();
  EXPECT_GE(configCalls() - before, 4);  // every tick while in fault
}

class RenamedConfigTest : public GetVariablesTest {
 protected:
  RenamedConfigTest() : GetVariablesTest({"--rename-command", "CONFIG", ""}) {}
};

TEST_F(RenamedConfigTest, UnknownCommandStopsTheCollectorForGood) {
  start(1);
  tick(kBase);
  collector_.join();  // returned by itself
  EXPECT_EQ(vars_.Len(), 0u);
  EXPECT_EQ(pool_.IdleCount(), 0u);  // the connection was closed, not pooled
}

// The collector logs in as "mon", a user that may run what the agent runs except CONFIG.
class ConfigRefusedTest : public GetVariablesTest {
 protected:
  ConfigRefusedTest()
      : GetVariablesTest({"--user", "mon", "on", ">pw", "-@all", "+info", "+ping", "+auth"},
                         "mon") {}

  // The server's words for the refusal differ between versions; the agent passes them on.
  const std::string warning_ = "[WARN] Redis user may not read the server's settings (" +
                               testing::NoPermText(server_, "mon", "pw", "config|get") +
                               "); grant it with the ACL rule +config|get; asking again in an hour";
};

TEST_F(ConfigRefusedTest, WarnsOnceAnHourAndReadsOnceGranted) {
  log::testing::ScopedRecording rec;
  const auto warnings = [this, &rec] {
    const std::vector<std::string> lines = log::testing::TaggedLines(rec);
    return std::count(lines.begin(), lines.end(), warning_);
  };
  start(1);
  // Refused on the first tick, then not asked for the rest of the hour.
  for (uint32_t s = kBase; s <= kBase + 3599; ++s) {
    tick(s);  // taking a tick means the one before it has been handled
  }
  EXPECT_EQ(configRefusals(), 1);
  EXPECT_EQ(warnings(), 1);
  EXPECT_EQ(state_->Get(), "Warn");
  // An hour after the refusal it asks again, is refused again and warns again.
  tick(kBase + 3600);
  tick(kBase + 3601);
  EXPECT_EQ(configRefusals(), 2);
  EXPECT_EQ(warnings(), 2);
  EXPECT_EQ(state_->Get(), "Warn");

  // A grant is seen at the next question, an hour after the second refusal.
  server_.Cli({"ACL", "SETUSER", "mon", "+config|get"});
  for (uint32_t s = kBase + 3602; s <= kBase + 7199; ++s) {
    tick(s);
  }
  EXPECT_EQ(configCalls(), 0);
  tick(kBase + 7200);
  stop();
  EXPECT_EQ(configCalls(), 1);
  EXPECT_EQ(configRefusals(), 2);
  Settings table;
  ASSERT_EQ(vars_.TryRecv(&table), chans::RecvOutcome::kValue);
  EXPECT_EQ(table["maxmemory-policy"], "noeviction");
  EXPECT_EQ(log::testing::TaggedLines(rec),
            (std::vector<std::string>{warning_, warning_,
                                      "[INFO] Redis user may read the server's settings again"}));
  EXPECT_EQ(state_->Get(), "OK");
}

// A wall clock set back to before the refusal does not stretch the wait by the step.
TEST_F(ConfigRefusedTest, AClockSetBackEndsTheWait) {
  log::testing::ScopedRecording rec;
  start(1);
  tick(kBase);
  tick(kBase + 1);
  EXPECT_EQ(configRefusals(), 1);
  tick(kBase - 60);
  tick(kBase - 59);
  stop();
  EXPECT_EQ(configRefusals(), 2);
  EXPECT_EQ(log::testing::TaggedLines(rec), (std::vector<std::string>{warning_, warning_}));
}

TEST(SettingsFromReplyTest, ReadsPairsAndReportsEveryOtherShape) {
  using Kind = ConfigReply::Kind;
  struct Case {
    const char* name;
    std::string_view wire;  // the reply as the server sends it
    Kind kind;
    Settings table;
    size_t length = 0;
    std::string error{};
  };
  const Case cases[] = {
      {"pairs in order",
       "*4\r\n$2\r\nhz\r\n$2\r\n10\r\n$6\r\nappend\r\n$2\r\nno\r\n",
       Kind::kTable,
       {{"hz", "10"}, {"append", "no"}}},
      {"later pair replaces earlier",
       "*4\r\n$1\r\na\r\n$1\r\n1\r\n$1\r\na\r\n$1\r\n2\r\n",
       Kind::kTable,
       {{"a", "2"}}},
      {"nil value reads as empty", "*2\r\n$1\r\na\r\n$-1\r\n", Kind::kTable, {{"a", ""}}},
      {"empty and nil names are skipped",
       "*6\r\n$0\r\n\r\n$1\r\nx\r\n$-1\r\n$1\r\ny\r\n$1\r\nb\r\n$1\r\nz\r\n",
       Kind::kTable,
       {{"b", "z"}}},
      {"only unnamed pairs", "*2\r\n$0\r\n\r\n$1\r\nx\r\n", Kind::kNoPair, {}},
      {"one element", "*1\r\n$2\r\nhz\r\n", Kind::kBadLength, {}, 1},
      {"empty list", "*0\r\n", Kind::kBadLength, {}, 0},
      {"integer element",
       "*2\r\n$2\r\nhz\r\n:10\r\n",
       Kind::kCommandError,
       {},
       0,
       "unexpected element type in a list of texts"},
      {"nested list",
       "*2\r\n$2\r\nhz\r\n*0\r\n",
       Kind::kCommandError,
       {},
       0,
       "unexpected element type in a list of texts"},
      {"nil reply", "*-1\r\n", Kind::kCommandError, {}, 0, "nil returned"},
      {"status reply",
       "+OK\r\n",
       Kind::kCommandError,
       {},
       0,
       "unexpected reply type for a list of texts"},
      {"error reply",
       "-ERR unknown command 'CONFIG'\r\n",
       Kind::kCommandError,
       {},
       0,
       "ERR unknown command 'CONFIG'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ConfigReply got = SettingsFromReply(redis::ReadReply(c.wire));
    EXPECT_EQ(got.kind, c.kind);
    EXPECT_EQ(got.table, c.table);
    EXPECT_EQ(got.length, c.length);
    EXPECT_EQ(got.error ? got.error->Message() : "", c.error);
  }
}

TEST(SettingsFromReplyTest, UnknownCommandIsTheOnlyErrorThatStopsTheCollector) {
  EXPECT_TRUE(UnknownCommand(Error("ERR unknown command 'CONFIG', with args beginning with: ")));
  EXPECT_FALSE(UnknownCommand(Error("NOAUTH Authentication required.")));
  EXPECT_FALSE(UnknownCommand(Error("read tcp 127.0.0.1:6379: i/o timeout")));
}

TEST(MaskSecretSettingsTest, HidesPasswords) {
  const Settings in = {{"requirepass", "x"}, {"masterauth", "y"}, {"tls-key-file-pass", "z"},
                       {"maxmemory", "0"},   {"masteruser", "u"}, {"requirepass2", ""}};
  const Settings want = {{"requirepass", "****"},       {"masterauth", "****"},
                         {"tls-key-file-pass", "****"}, {"maxmemory", "0"},
                         {"masteruser", "u"},           {"requirepass2", ""}};
  EXPECT_EQ(MaskSecretSettings(in), want);
}

}  // namespace
}  // namespace qz::redis_metrics
