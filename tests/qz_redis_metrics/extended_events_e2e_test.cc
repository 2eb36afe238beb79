// The built agent with the extended INFO metrics against real servers, the aggregator sink and
// the fake service API: a replica that loses its primary and gets it back, a save that fails
// and recovers and memory near its limit are posted as events; a cluster node's CLUSTER INFO
// and the key counts of several databases reach the aggregator; a user without the rights for
// LATENCY and CLUSTER keeps its samples and is told once which ACL rule grants them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "core/aggregator/decode.h"
#include "support/aggregator_sink.h"
#include "support/child_process.h"
#include "support/fake_api.h"
#include "support/redis_server.h"

namespace qz::redis_metrics {
namespace {

using namespace std::chrono_literals;

// A state change may be posted at most once a minute per metric: the change back comes up to
// a minute after the first one.
constexpr auto kSecondChangeLimit = 90s;

// The field of a one-line redis-cli reply such as "used_memory:123" out of INFO.
std::string InfoField(const std::string& info, const std::string& field) {
  const size_t at = info.find(field + ":");
  if (at == std::string::npos) {
    return "";
  }
  const size_t from = at + field.size() + 1;
  return info.substr(from, info.find_first_of("\r\n", from) - from);
}

// A cluster node's arguments: its bus port is set apart, since the default one, 10000 above a
// free port, may lie beyond the last port.
std::vector<std::string> ClusterArgs(std::vector<std::string> more = {}) {
  std::vector<std::string> args = {"--cluster-enabled", "yes", "--cluster-port",
                                   std::to_string(testing::FreePort())};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

class ExtendedEventsTest : public ::testing::Test {
 protected:
  ExtendedEventsTest() : dir_(testing::TempDir("qz-ext-events-")) {}
  ~ExtendedEventsTest() override { std::filesystem::remove_all(dir_); }

  std::unique_ptr<testing::ChildProcess> startAgent(
      std::vector<std::string> extra, const std::map<std::string, std::optional<std::string>>& env = {}) {
    std::vector<std::string> args = {"--api-token=e2e-token",
                                     "--host-id=78",
                                     "--api-uri=" + api_.BaseURI(),
                                     "--aggr-uri=" + sink_.Address(),
                                     "--log-type=stderr",
                                     "--lock-dir=" + dir_,
                                     "--run-dir=" + dir_ + "/run",
                                     "--config-file=",
                                     "--extended-metrics=true"};
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<testing::ChildProcess>(QZ_AGENT_BINARY, args, env);
  }
  std::unique_ptr<testing::ChildProcess> startAgent(const testing::RedisServer& server) {
    return startAgent({"--binding=127.0.0.1:" + std::to_string(server.Port())});
  }

  // Reads datagrams until `done` holds for the latest value of every point seen so far, or
  // until `limit` has passed; returns those latest values.
  std::map<std::string, double> awaitPoints(
      const std::function<bool(const std::map<std::string, double>&)>& done,
      std::chrono::seconds limit = 40s) {
    std::map<std::string, double> latest;
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      auto datagram = sink_.Receive(5s);
      if (!datagram) {
        continue;
      }
      size_t used = 0;
      auto packet = aggregator::DecodePacket(*datagram, &used);
      if (!packet) {
        ADD_FAILURE() << packet.error().Message();
        continue;
      }
      for (const auto& r : packet->Records) {
        latest[r.Name] = r.Value;
      }
      if (done(latest)) {
        return latest;
      }
    }
    return latest;
  }
  // Waits until every one of `names` has reached the aggregator.
  std::map<std::string, double> awaitNames(const std::set<std::string>& names,
                                           std::chrono::seconds limit = 40s) {
    return awaitPoints(
        [&](const auto& latest) {
          for (const auto& n : names) {
            if (!latest.contains(n)) {
              return false;
            }
          }
          return true;
        },
        limit);
  }

  // Waits for an event whose body contains `text` and returns it parsed (null when none came).
  // The body escapes '>' as \u003e, so `text` stops short of a message's arrow.
  nlohmann::json awaitEvent(const std::string& text, std::chrono::seconds limit = 30s) {
    if (auto body = api_.AwaitEvent(text, limit)) {
      return nlohmann::json::parse(*body);
    }
    return nullptr;
  }

  void stop(testing::ChildProcess& agent) {
    agent.Signal(SIGTERM);
    EXPECT_EQ(agent.Wait(10s), 0) << agent.Stderr();
  }

  std::string dir_;
  testing::UdpSink sink_;
  testing::FakeApi api_;
};

// A replica whose primary goes away reports its link down; once the primary is back and the
// link up again, that is reported too (up to a minute later).
TEST_F(ExtendedEventsTest, AReplicaLosesItsPrimaryAndGetsItBack) {
  testing::RedisServer primary({"--repl-diskless-sync-delay", "0"});
  testing::RedisServer replica;
  replica.Cli({"REPLICAOF", "127.0.0.1", std::to_string(primary.Port())});
  for (int i = 0; i < 200 && InfoField(replica.Cli({"INFO", "replication"}),
                                       "master_link_status") != "up";
       ++i) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(InfoField(replica.Cli({"INFO", "replication"}), "master_link_status"), "up");
  auto agent = startAgent(replica);
  awaitNames({"redis.status.uptime_in_seconds"});
  // Two readings with the link up, so that the first one's silent state is "up".
  std::this_thread::sleep_for(2s);

  primary.Kill();
  const auto down = awaitEvent("\"master_link_status up ");
  ASSERT_FALSE(down.is_null()) << agent->Stderr();
  EXPECT_EQ(down.value("message", ""), "master_link_status up -> down");
  EXPECT_EQ(down.value("type", ""), "Database Replication Link") << down.dump();
  EXPECT_EQ(down.value("level", ""), "warn");
  EXPECT_EQ(down.value("metric", ""), "redis.status.master_link_status");

  primary.Start();
  const auto up = awaitEvent("\"master_link_status down ", kSecondChangeLimit);
  ASSERT_FALSE(up.is_null()) << agent->Stderr();
  EXPECT_EQ(up.value("message", ""), "master_link_status down -> up");
  EXPECT_EQ(up.value("type", ""), "Database Replication Link") << up.dump();
  EXPECT_EQ(up.value("level", ""), "info");
  // The change back is no sooner than a minute after the first.
  EXPECT_GE(up.value("start", 0) - down.value("start", 0), 60) << down.dump() << up.dump();
  stop(*agent);
}

// Root may write to any directory, so the save fails because the server's working directory
// is gone; with it back the next save succeeds.
TEST_F(ExtendedEventsTest, ASaveFailsAndRecovers) {
  testing::RedisServer server({"--enable-protected-configs", "yes"});
  const std::string cli = server.Cli({"CONFIG", "GET", "dir"});
  const std::string workDir = cli.substr(cli.find('\n') + 1, cli.find('\n', cli.find('\n') + 1) -
                                                                 cli.find('\n') - 1);
  ASSERT_TRUE(std::filesystem::is_directory(workDir)) << cli;
  server.Cli({"SET", "a", "1"});
  auto agent = startAgent(server);
  awaitNames({"redis.status.uptime_in_seconds"});
  std::this_thread::sleep_for(2s);

  std::filesystem::remove_all(workDir);
  server.Cli({"BGSAVE"});
  const auto failed = awaitEvent("\"rdb_last_bgsave_status ok ");
  ASSERT_FALSE(failed.is_null()) << agent->Stderr() << server.Cli({"INFO", "persistence"});
  EXPECT_EQ(failed.value("message", ""), "rdb_last_bgsave_status ok -> err");
  EXPECT_EQ(failed.value("type", ""), "Database Persistence Failure") << failed.dump();
  EXPECT_EQ(failed.value("level", ""), "warn");
  EXPECT_EQ(failed.value("metric", ""), "redis.status.rdb_last_bgsave_status");

  std::filesystem::create_directories(workDir);
  // The server still sits in the removed directory until it is told the path again.
  server.Cli({"CONFIG", "SET", "dir", workDir});
  server.Cli({"BGSAVE"});
  const auto recovered = awaitEvent("\"rdb_last_bgsave_status err ", kSecondChangeLimit);
  ASSERT_FALSE(recovered.is_null()) << agent->Stderr() << server.Cli({"INFO", "persistence"});
  EXPECT_EQ(recovered.value("message", ""), "rdb_last_bgsave_status err -> ok");
  EXPECT_EQ(recovered.value("type", ""), "Database Persistence Failure") << recovered.dump();
  EXPECT_EQ(recovered.value("level", ""), "info");
  stop(*agent);
}

// A limit lowered to just above the memory in use is a warning; the ratio reaches the
// aggregator.
TEST_F(ExtendedEventsTest, MemoryNearItsLimit) {
  testing::RedisServer server({"--maxmemory", "1gb"});
  auto agent = startAgent(server);
  const auto before = awaitNames({"redis.status.used_memory_ratio"});
  ASSERT_TRUE(before.contains("redis.status.used_memory_ratio")) << agent->Stderr();
  EXPECT_LT(before.at("redis.status.used_memory_ratio"), 0.5);
  std::this_thread::sleep_for(2s);

  const double used = std::stod(InfoField(server.Cli({"INFO", "memory"}), "used_memory"));
  server.Cli({"CONFIG", "SET", "maxmemory", std::to_string(static_cast<int64_t>(used * 1.05))});
  const auto near = awaitEvent("Database Memory Near Limit");
  ASSERT_FALSE(near.is_null()) << agent->Stderr();
  EXPECT_EQ(near.value("level", ""), "warn") << near.dump();
  EXPECT_EQ(near.value("metric", ""), "redis.status.used_memory_ratio");
  EXPECT_TRUE(near.value("message", "").starts_with("used_memory_ratio 0.")) << near.dump();
  const auto after = awaitPoints([](const auto& latest) {
    const auto it = latest.find("redis.status.used_memory_ratio");
    return it != latest.end() && it->second >= 0.9;
  });
  EXPECT_GE(after.at("redis.status.used_memory_ratio"), 0.9);
  stop(*agent);
}

// A single-node cluster with every slot: CLUSTER INFO's points reach the aggregator.
TEST_F(ExtendedEventsTest, AClusterNodeSendsClusterInfo) {
  testing::RedisServer server(ClusterArgs());
  server.Cli({"CLUSTER", "ADDSLOTSRANGE", "0", "16383"});
  auto agent = startAgent(server);
  const auto points = awaitPoints([](const auto& latest) {
    const auto state = latest.find("redis.status.cluster_state");
    const auto slots = latest.find("redis.status.cluster_slots_assigned");
    return state != latest.end() && state->second == 1 && slots != latest.end() &&
           slots->second == 16384;
  });
  ASSERT_TRUE(points.contains("redis.status.cluster_state")) << agent->Stderr();
  EXPECT_EQ(points.at("redis.status.cluster_state"), 1);
  ASSERT_TRUE(points.contains("redis.status.cluster_slots_assigned"));
  EXPECT_EQ(points.at("redis.status.cluster_slots_assigned"), 16384);
  stop(*agent);
}

// A user that may read INFO but not run LATENCY or CLUSTER: the samples keep coming, and each
// refusal is logged once with the rule that grants the command.
TEST_F(ExtendedEventsTest, AUserWithoutLatencyAndClusterRights) {
  constexpr const char* kPassword = "mon-secret-7";
  testing::RedisServer server(ClusterArgs({"--user", "mon", "on", std::string(">") + kPassword,
                                           "-@all", "+ping", "+info", "+config|get"}));
  const std::string creds = dir_ + "/creds";
  std::filesystem::create_directories(creds);
  {
    std::ofstream(creds + "/qz-redis-metrics")
        << nlohmann::json{{"host", "127.0.0.1"},
                          {"port", std::to_string(server.Port())},
                          {"user", "mon"},
                          {"pass", kPassword}}
               .dump();
  }
  ::chmod((creds + "/qz-redis-metrics").c_str(), 0600);
  auto agent = startAgent({}, {{"CREDENTIALS_DIRECTORY", creds}});
  EXPECT_TRUE(agent->WaitForStderr("may not run LATENCY HISTOGRAM")) << agent->Stderr();
  EXPECT_TRUE(agent->WaitForStderr("may not run CLUSTER INFO")) << agent->Stderr();
  // Samples keep coming well past the ten seconds after which CLUSTER INFO would be due again.
  const auto first = awaitNames({"redis.status.uptime_in_seconds"});
  ASSERT_TRUE(first.contains("redis.status.uptime_in_seconds")) << agent->Stderr();
  const double from = first.at("redis.status.uptime_in_seconds");
  const auto later = awaitPoints([&](const auto& latest) {
    const auto it = latest.find("redis.status.uptime_in_seconds");
    return it != latest.end() && it->second >= from + 12;
  });
  ASSERT_TRUE(later.contains("redis.status.uptime_in_seconds")) << agent->Stderr();
  EXPECT_GE(later.at("redis.status.uptime_in_seconds"), from + 12) << agent->Stderr();
  const std::string log = agent->Stderr();
  auto count = [&](const std::string& text) {
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) {
      ++n;
    }
    return n;
  };
  EXPECT_EQ(count("may not run LATENCY HISTOGRAM"), 1u) << log;
  EXPECT_EQ(count("grant it with the ACL rule +latency|histogram"), 1u) << log;
  EXPECT_EQ(count("may not run CLUSTER INFO"), 1u) << log;
  EXPECT_EQ(count("grant it with the ACL rule +cluster|info"), 1u) << log;
  EXPECT_EQ(log.find(kPassword), std::string::npos);
  stop(*agent);
}

// Keys in several databases: each database's count reaches the aggregator.
TEST_F(ExtendedEventsTest, KeysOfSeveralDatabases) {
  testing::RedisServer server;
  server.Cli({"-n", "0", "SET", "a", "1"});
  server.Cli({"-n", "3", "MSET", "a", "1", "b", "2"});
  server.Cli({"-n", "5", "MSET", "a", "1", "b", "2", "c", "3"});
  auto agent = startAgent(server);
  const auto points =
      awaitNames({"redis.status.db0.keys", "redis.status.db3.keys", "redis.status.db5.keys"});
  ASSERT_TRUE(points.contains("redis.status.db5.keys")) << agent->Stderr();
  EXPECT_EQ(points.at("redis.status.db0.keys"), 1);
  EXPECT_EQ(points.at("redis.status.db3.keys"), 2);
  EXPECT_EQ(points.at("redis.status.db5.keys"), 3);
  EXPECT_FALSE(points.contains("redis.status.db1.keys"));
  stop(*agent);
}

}  // namespace
}  // namespace qz::redis_metrics
