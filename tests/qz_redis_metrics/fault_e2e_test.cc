// Fault files between agents on one host: two agents share a fault directory; a fault file
// that another kind of agent writes there starts a high-alert period in both (each reads its
// server's settings every second for the fault duration) and is removed after the grace,
// while files named after the agent itself are left alone.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "support/aggregator_sink.h"
#include "support/child_process.h"
#include "support/fake_api.h"
#include "support/redis_server.h"
#include "support/secrets.h"

namespace qz::redis_metrics {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// How often the server has run CONFIG GET, from its own command statistics (the line is
// "cmdstat_config|get:calls=N,..." where subcommands are counted apart, and
// "cmdstat_config:calls=N,..." where they are not).
int64_t configCalls(const testing::RedisServer& server) {
  const std::string stats = server.Cli({"INFO", "commandstats"});
  for (const std::string key : {"cmdstat_config|get:calls=", "cmdstat_config:calls="}) {
    if (const size_t at = stats.find(key); at != std::string::npos) {
      return std::stoll(stats.substr(at + key.size()));
    }
  }
  return 0;
}

// Waits until the server's CONFIG count reaches `atLeast`; returns the count seen last.
int64_t awaitConfigCalls(const testing::RedisServer& server, int64_t atLeast,
                         std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int64_t n = configCalls(server);
  while (n < atLeast && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
    n = configCalls(server);
  }
  return n;
}

class FaultFilesTest : public ::testing::Test {
 protected:
  FaultFilesTest() : dir_(testing::TempDir("qz-faults-")), faultDir_(dir_ + "/faults/") {
    fs::create_directory(faultDir_);
    api_.SetHandler([](const testing::RecordedRequest& r) {
      return r.Path.ends_with("/credentials") ? testing::FakeReply{.Status = 404}
                                              : testing::FakeReply{.Status = 200, .Body = "{}"};
    });
  }
  ~FaultFilesTest() override { fs::remove_all(dir_); }

  std::unique_ptr<testing::ChildProcess> startAgent(const testing::RedisServer& server,
                                                    int hostID) {
    const std::string lockDir = dir_ + "/lock" + std::to_string(hostID);
    fs::create_directory(lockDir);
    return std::make_unique<testing::ChildProcess>(
        QZ_AGENT_BINARY,
        std::vector<std::string>{
            "--api-token=e2e-token", "--host-id=" + std::to_string(hostID),
            "--api-uri=" + api_.BaseURI(), "--aggr-uri=" + sink_.Address(),
            "--binding=127.0.0.1:" + std::to_string(server.Port()), "--log-type=stderr",
            "--lock-dir=" + lockDir, "--run-dir=" + lockDir, "--log-dir=" + faultDir_,
            "--config-file=",
            // Outside a high-alert period the settings are read once, then once a day.
            "--vars-freq=86400", "--fault-duration=3s"});
  }

  // Writes a fault file the way an agent does: a temporary file, then a rename.
  fs::path writeFault(const std::string& name, uint64_t host = 9) {
    const uint32_t now =
        static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count());
    const fs::path path = fs::path(faultDir_) / name;
    std::ofstream(path.string() + ".tmp")
        << "{\"start\":" << now
        << ",\"uuid\":\"5f0c6d0e2b8a4c1d9e7f3a2b1c0d4e5f\",\"host\":" << host
        << ",\"type\":\"Database Stall\",\"category\":\"stall\",\"metric\":\"\","
           "\"duration\":1,\"level\":\"warn\",\"score\":7.5,\"digest\":\"0\","
           "\"message\":\"\",\"meta\":\"\"}\n";
    fs::rename(path.string() + ".tmp", path);
    return path;
  }

  std::string dir_;
  std::string faultDir_;
  testing::UdpSink sink_;
  testing::FakeApi api_;
};

TEST_F(FaultFilesTest, ForeignFaultStartsHighAlertInEveryAgentAndIsRemoved) {
  testing::RedisServer serverA;
  testing::RedisServer serverB;
  auto agentA = startAgent(serverA, 101);
  auto agentB = startAgent(serverB, 102);
  // Both collectors run once each server has been asked for its settings.
  ASSERT_GE(awaitConfigCalls(serverA, 1, 30s), 1) << agentA->Stderr();
  ASSERT_GE(awaitConfigCalls(serverB, 1, 30s), 1) << agentB->Stderr();

  // A file named after this agent's program is an instance's: the own file of the agent whose
  // host ID it carries (A's here), never touched by it, and a sibling's for the other agent.
  const fs::path own = writeFault("qz-redis-metrics-00000000000000000000000000000001.fault", 101);
  const int64_t beforeA = configCalls(serverA);
  const int64_t beforeB = configCalls(serverB);
  const fs::path foreign = writeFault("qz-mysql-metrics-5f0c6d0e2b8a4c1d9e7f3a2b1c0d4e5f.fault");
  const std::string acknowledged = "acknowledged fault " + foreign.string();
  ASSERT_TRUE(agentA->WaitForStderr(acknowledged, 5s)) << agentA->Stderr();
  ASSERT_TRUE(agentB->WaitForStderr(acknowledged, 5s)) << agentB->Stderr();
  const std::string acknowledgedOwn = "acknowledged fault " + own.string();
  ASSERT_TRUE(agentB->WaitForStderr(acknowledgedOwn, 5s)) << agentB->Stderr();

  // During the period each agent reads its server's settings every second.
  EXPECT_GE(awaitConfigCalls(serverA, beforeA + 2, 10s), beforeA + 2);
  EXPECT_GE(awaitConfigCalls(serverB, beforeB + 2, 10s), beforeB + 2);
  ASSERT_TRUE(agentA->WaitForStderr("fault high-alert period ended", 10s)) << agentA->Stderr();
  ASSERT_TRUE(agentB->WaitForStderr("fault high-alert period ended", 10s)) << agentB->Stderr();

  // The first agent whose grace runs out removes the foreign file; B removes A's.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while ((fs::exists(foreign) || fs::exists(own)) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_FALSE(fs::exists(foreign));
  EXPECT_FALSE(fs::exists(own));

  // After the period the reads stop: a tick still under way when it ended may add one read,
  // none come later. (An absence cannot be awaited, only watched for a while.)
  std::this_thread::sleep_for(1500ms);
  const int64_t afterA = configCalls(serverA);
  const int64_t afterB = configCalls(serverB);
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(configCalls(serverA), afterA);
  EXPECT_EQ(configCalls(serverB), afterB);

  for (auto* agent : {agentA.get(), agentB.get()}) {
    agent->Signal(SIGTERM);
    EXPECT_EQ(agent->Wait(10s), 0);
    // Reported once; A's own file never by A, once by B.
    const std::string err = agent->Stderr();
    EXPECT_EQ(err.find(acknowledged), err.rfind(acknowledged));
    if (agent == agentA.get()) {
      EXPECT_THAT(err, Not(HasSubstr("qz-redis-metrics-00000000000000000000000000000001")));
    } else {
      EXPECT_EQ(err.find(acknowledgedOwn), err.rfind(acknowledgedOwn));
    }
    testing::ExpectNoSecrets("the log", err, {"e2e-token"});
  }
}

}  // namespace
}  // namespace qz::redis_metrics
