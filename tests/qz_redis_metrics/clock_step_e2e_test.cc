// The built agent with its wall clock stepped back by a shim of this test's own preloaded into
// it (it shifts CLOCK_REALTIME only; the monotonic clocks and the timers set on them run on,
// as on a real step): the check-ins of an agent collecting from a real redis-server, and the
// throttled connection failure events of one whose server is not there, go on soon after the
// step instead of waiting for the clock to come back to where it was.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>

#include "support/aggregator_sink.h"
#include "support/child_process.h"
#include "support/fake_api.h"
#include "support/redis_server.h"

namespace qz::redis_metrics {
namespace {

using namespace std::chrono_literals;

class ClockStepTest : public ::testing::Test {
 protected:
  ClockStepTest() : dir_(testing::TempDir("qz-clock-step-")), shiftFile_(dir_ + "/shift") {
    shift(0);
  }
  ~ClockStepTest() override { std::filesystem::remove_all(dir_); }

  // Moves the agent's wall clock to `seconds` from the real one.
  void shift(long long seconds) {
    const std::string tmp = shiftFile_ + ".new";
    std::ofstream(tmp) << seconds << "\n";
    std::filesystem::rename(tmp, shiftFile_);
  }

  // Starts the agent on the server at `binding`.
  std::unique_ptr<testing::ChildProcess> startAgent(const std::string& binding,
                                                    std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--api-token=e2e-token",
                                     "--host-id=78",
                                     "--api-uri=" + api_.BaseURI(),
                                     "--aggr-uri=" + sink_.Address(),
                                     "--binding=" + binding,
                                     "--log-type=stderr",
                                     "--log-level=6",
                                     "--lock-dir=" + dir_,
                                     "--run-dir=" + dir_ + "/run",
                                     "--config-file="};
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<testing::ChildProcess>(
        QZ_AGENT_BINARY, args,
        std::map<std::string, std::optional<std::string>>{{"LD_PRELOAD", QZ_REALTIME_SHIFT},
                                                          {"QZ_REALTIME_SHIFT_FILE", shiftFile_}});
  }

  // The stamp (`key`) of every request received so far to a path ending in `path` whose body
  // `match` accepts, in arrival order.
  std::vector<std::uint32_t> stamps(const std::string& path,
                                    const std::function<bool(const nlohmann::json&)>& match,
                                    const std::string& key) {
    std::vector<std::uint32_t> found;
    for (const testing::RecordedRequest& r : api_.Requests()) {
      const auto body = nlohmann::json::parse(r.Body, nullptr, false);
      if (r.Path.ends_with(path) && body.is_object() && match(body)) {
        found.push_back(body.value(key, std::uint32_t{0}));
      }
    }
    return found;
  }
  std::vector<std::uint32_t> checkins() {
    return stamps(
        "/checkin", [](const nlohmann::json&) { return true; }, "ts");
  }
  std::vector<std::uint32_t> connectionErrors() {
    return stamps(
        "/events",
        [](const nlohmann::json& body) {
          return body.value("type", "") == "Database Connection Error";
        },
        "start");
  }

  // Waits until `count` gives more than `n` or `limit` has passed.
  bool awaitMore(const std::function<std::size_t()>& count, std::size_t n,
                 std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (std::size_t seen = api_.RequestCount();; ++seen) {
      if (count() > n) {
        return true;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left <= 0ms || !api_.AwaitRequest(seen + 1, left)) {
        return count() > n;
      }
    }
  }

  std::string dir_;
  std::string shiftFile_;
  testing::UdpSink sink_;
  testing::FakeApi api_;
};

TEST_F(ClockStepTest, ChecksInSoonAfterTheClockWentBackTenMinutes) {
  api_.SetReply(testing::FakeReply{.Body = "{}"});
  testing::RedisServer server;
  auto agent = startAgent(server.Address());
  // The check-in loop's first round is over once it has logged its next due time; from then
  // on, without a remedy, the next check-in would wait for the clock to pass that time again.
  ASSERT_TRUE(agent->WaitForStderr("Checkin done! Go again at")) << agent->Stderr();
  const std::vector<std::uint32_t> before = checkins();
  ASSERT_FALSE(before.empty());

  shift(-600);
  // Within the minute after the step, and the time it takes to send: a check-in stamped with
  // the stepped clock.
  ASSERT_TRUE(awaitMore([this] { return checkins().size(); }, before.size(), 75s))
      << agent->Stderr();
  const std::vector<std::uint32_t> after = checkins();
  EXPECT_LT(after[before.size()], before.back());
  EXPECT_GT(after[before.size()], before.back() - 700);

  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(10s), 0) << agent->Stderr();
}

TEST_F(ClockStepTest, ConnectionErrorsAreReportedAgainOncePerPeriodAfterTheClockWentBack) {
  // The server is not there: every round of connecting (2, 4, 8, 16, 30 s apart) makes a
  // connection failure event, of which the reporter posts one per period of 20 s.
  api_.SetReply(testing::FakeReply{.Body = "{}"});
  auto agent =
      startAgent("127.0.0.1:" + std::to_string(testing::FreePort()), {"--event-resend-period=20s"});
  ASSERT_TRUE(awaitMore([this] { return connectionErrors().size(); }, 0, 30s)) << agent->Stderr();
  const std::vector<std::uint32_t> before = connectionErrors();

  shift(-600);
  // The rounds 4 and 12 s after the first are within the period; the one after 28 s is not,
  // and is posted at once.
  ASSERT_TRUE(awaitMore([this] { return connectionErrors().size(); }, before.size(), 50s))
      << agent->Stderr();
  const std::vector<std::uint32_t> after = connectionErrors();
  EXPECT_LT(after[before.size()], before.back());
  EXPECT_GT(after[before.size()], before.back() - 700);

  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(10s), 0) << agent->Stderr();
}

}  // namespace
}  // namespace qz::redis_metrics
