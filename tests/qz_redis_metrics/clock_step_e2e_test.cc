// The built agent, collecting from a real redis-server, with its wall clock stepped back by a
// shim of this test's own preloaded into it (it shifts CLOCK_REALTIME only; the monotonic
// clocks and the timers set on them run on, as on a real step): the check-ins go on soon after
// the step instead of waiting for the clock to come back to where it was.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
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

  std::unique_ptr<testing::ChildProcess> startAgent(const testing::RedisServer& server) {
    const std::vector<std::string> args = {"--api-token=e2e-token",
                                           "--host-id=78",
                                           "--api-uri=" + api_.BaseURI(),
                                           "--aggr-uri=" + sink_.Address(),
                                           "--binding=" + server.Address(),
                                           "--log-type=stderr",
                                           "--log-level=6",
                                           "--lock-dir=" + dir_,
                                           "--run-dir=" + dir_ + "/run",
                                           "--config-file="};
    return std::make_unique<testing::ChildProcess>(
        QZ_AGENT_BINARY, args,
        std::map<std::string, std::optional<std::string>>{{"LD_PRELOAD", QZ_REALTIME_SHIFT},
                                                          {"QZ_REALTIME_SHIFT_FILE", shiftFile_}});
  }

  // The "ts" of every check-in received so far, in arrival order.
  std::vector<std::uint32_t> checkins() {
    std::vector<std::uint32_t> ts;
    for (const testing::RecordedRequest& r : api_.Requests()) {
      if (r.Path.ends_with("/checkin")) {
        const auto body = nlohmann::json::parse(r.Body, nullptr, false);
        ts.push_back(body.is_object() ? body.value("ts", std::uint32_t{0}) : 0);
      }
    }
    return ts;
  }

  // Waits until more than `n` check-ins have arrived or `limit` has passed.
  bool awaitCheckins(std::size_t n, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (std::size_t seen = api_.RequestCount();; ++seen) {
      if (checkins().size() > n) {
        return true;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left <= 0ms || !api_.AwaitRequest(seen + 1, left)) {
        return checkins().size() > n;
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
  auto agent = startAgent(server);
  // The check-in loop's first round is over once it has logged its next due time; from then
  // on, without a remedy, the next check-in would wait for the clock to pass that time again.
  ASSERT_TRUE(agent->WaitForStderr("Checkin done! Go again at")) << agent->Stderr();
  const std::vector<std::uint32_t> before = checkins();
  ASSERT_FALSE(before.empty());

  shift(-600);
  // Within the minute after the step, and the time it takes to send: a check-in stamped with
  // the stepped clock.
  ASSERT_TRUE(awaitCheckins(before.size(), 75s)) << agent->Stderr();
  const std::vector<std::uint32_t> after = checkins();
  EXPECT_LT(after[before.size()], before.back());
  EXPECT_GT(after[before.size()], before.back() - 700);

  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(10s), 0) << agent->Stderr();
}

}  // namespace
}  // namespace qz::redis_metrics
