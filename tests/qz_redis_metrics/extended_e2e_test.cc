// The built agent with and without the extended INFO metrics, against a real primary with a
// replica, the aggregator sink and the fake service API: the per-database and per-replica
// points reach the aggregator only with the option on, and a replica promoted to primary is
// reported as a role change.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/aggregator/decode.h"
#include "qz_status/status_tool.h"
#include "support/aggregator_sink.h"
#include "support/child_process.h"
#include "support/fake_api.h"
#include "support/redis_server.h"
#include "support/status_samples.h"

namespace qz::redis_metrics {
namespace {

using namespace std::chrono_literals;

class ExtendedAgentTest : public ::testing::Test {
 protected:
  ExtendedAgentTest()
      : dir_(testing::TempDir("qz-ext-e2e-")),
        primary_({"--repl-diskless-sync-delay", "0"}) {
    replica_.Cli({"REPLICAOF", "127.0.0.1", std::to_string(primary_.Port())});
    primary_.Cli({"SET", "a", "1"});
    primary_.Cli({"-n", "4", "SET", "b", "1"});
    // Bounded wait for the replica to have the data, so that it reports itself online.
    for (int i = 0; i < 200 && replica_.Cli({"-n", "4", "DBSIZE"}).find('1') == std::string::npos;
         ++i) {
      std::this_thread::sleep_for(50ms);
    }
  }
  ~ExtendedAgentTest() override { std::filesystem::remove_all(dir_); }

  std::unique_ptr<testing::ChildProcess> startAgent(
      const testing::RedisServer& server, std::vector<std::string> extra,
      const std::map<std::string, std::optional<std::string>>& env = {}) {
    std::vector<std::string> args = {"--api-token=e2e-token",
                                     "--host-id=78",
                                     "--api-uri=" + api_.BaseURI(),
                                     "--aggr-uri=" + sink_.Address(),
                                     "--binding=127.0.0.1:" + std::to_string(server.Port()),
                                     "--log-type=stderr",
                                     "--lock-dir=" + dir_,
                                     "--run-dir=" + dir_ + "/run",
                                     "--config-file="};
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<testing::ChildProcess>(QZ_AGENT_BINARY, args, env);
  }

  // A whole status sample, its points by name.
  std::map<std::string, telemetry::Specimen> awaitStatusSample() {
    return testing::AwaitStatusSample(sink_);
  }

  // Waits for an event posted to the API whose body contains `text`.
  std::string awaitEvent(const std::string& text, std::chrono::seconds limit = 30s) {
    if (auto body = api_.AwaitEvent(text, limit)) {
      return *body;
    }
    ADD_FAILURE() << "no event with " << text;
    return "";
  }

  void stop(testing::ChildProcess& agent) {
    agent.Signal(SIGTERM);
    EXPECT_EQ(agent.Wait(10s), 0) << agent.Stderr();
  }

  std::string dir_;
  testing::RedisServer primary_;
  testing::RedisServer replica_;
  testing::UdpSink sink_;
  testing::FakeApi api_;
};

TEST_F(ExtendedAgentTest, ExtendedPointsOnlyWithTheOption) {
  {
    auto agent = startAgent(primary_, {});
    awaitStatusSample();
    const auto points = awaitStatusSample();
    // Without the option the status endpoint's reply has no state change key.
    const auto reply = status_tool::Query(dir_ + "/run/status/qz-redis-metrics_78", 5s);
    ASSERT_TRUE(reply) << reply.error().Message();
    EXPECT_FALSE(nlohmann::json::parse(*reply).contains("last_state_change"));
    EXPECT_FALSE(nlohmann::json::parse(*reply).contains("server")) << *reply;
    EXPECT_TRUE(points.contains("redis.status.used_memory"));
    EXPECT_FALSE(points.contains("redis.status.db0.keys"));
    EXPECT_FALSE(points.contains("redis.status.slave0.offset_lag_bytes"));
    EXPECT_FALSE(points.contains("redis.status.role"));
    stop(*agent);
  }
  {
    auto agent = startAgent(primary_, {"--extended-metrics=true"});
    awaitStatusSample();
    const auto points = awaitStatusSample();
    ASSERT_TRUE(points.contains("redis.status.db0.keys")) << agent->Stderr();
    EXPECT_EQ(points.at("redis.status.db0.keys").Value, 1);
    EXPECT_EQ(points.at("redis.status.db0.keys").Type, 'g');
    EXPECT_EQ(points.at("redis.status.db4.keys").Value, 1);
    ASSERT_TRUE(points.contains("redis.status.slave0.offset_lag_bytes"));
    EXPECT_GE(points.at("redis.status.slave0.offset_lag_bytes").Value, 0);
    EXPECT_EQ(points.at("redis.status.role").Value, 1);
    // The status endpoint shows the server's state as the latest INFO gave it.
    const auto reply = status_tool::Query(dir_ + "/run/status/qz-redis-metrics_78", 5s);
    ASSERT_TRUE(reply) << reply.error().Message();
    const auto status = nlohmann::json::parse(*reply);
    ASSERT_TRUE(status.contains("server")) << *reply;
    const auto& server = status["server"];
    EXPECT_EQ(server["role"], "master");
    EXPECT_TRUE(server["link"].is_null());
    ASSERT_EQ(server["replicas"].size(), 1u) << *reply;
    EXPECT_EQ(server["replicas"][0]["name"], "slave0");
    EXPECT_EQ(server["replicas"][0]["online"], true);
    EXPECT_GE(server["replicas"][0]["lag_bytes"].get<int64_t>(), 0);
    EXPECT_EQ(server["persistence"]["rdb_last_bgsave_status"], "ok");
    EXPECT_GT(server["memory"]["used"].get<int64_t>(), 0);
    EXPECT_EQ(server["memory"]["max"], 0);
    EXPECT_TRUE(server["memory"]["headroom"].is_null());
    const std::string table = status_tool::FormatTable(status);
    EXPECT_NE(table.find("role:            master"), std::string::npos) << table;
    EXPECT_NE(table.find("replica:         slave0 online, lag "), std::string::npos) << table;
    EXPECT_NE(table.find("used, no limit"), std::string::npos) << table;
    stop(*agent);
  }
}

// The option comes from the environment like any other; a replica promoted to primary is a
// role change once the new role has held.
TEST_F(ExtendedAgentTest, APromotedReplicaIsARoleChange) {
  auto agent = startAgent(replica_, {}, {{"QZ_EXTENDED_METRICS", "true"}});
  const auto points = awaitStatusSample();
  ASSERT_TRUE(points.contains("redis.status.role")) << agent->Stderr();
  EXPECT_EQ(points.at("redis.status.role").Value, 0);
  replica_.Cli({"REPLICAOF", "NO", "ONE"});
  const std::string body = awaitEvent("Database Role Change");
  ASSERT_FALSE(body.empty());
  const auto event = nlohmann::json::parse(body);
  EXPECT_EQ(event.value("message", ""), "role slave -> master");
  EXPECT_EQ(event.value("metric", ""), "redis.status.role");
  EXPECT_EQ(event.value("level", ""), "warn");
  EXPECT_EQ(event.value("host", 0), 78);
  // The status endpoint shows it as the latest state change.
  const auto reply = status_tool::Query(dir_ + "/run/status/qz-redis-metrics_78", 5s);
  ASSERT_TRUE(reply) << reply.error().Message();
  const auto status = nlohmann::json::parse(*reply);
  ASSERT_TRUE(status.contains("last_state_change")) << *reply;
  EXPECT_EQ(status["last_state_change"]["text"], "Database Role Change: role slave -> master");
  stop(*agent);
}

}  // namespace
}  // namespace qz::redis_metrics
