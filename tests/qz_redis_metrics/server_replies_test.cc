// The INFO parser over real replies of every server the suite runs against: Debian 12's
// redis-server 7.0, Valkey 8.0 and redis-server 8.0, as scripts/capture_replies.sh captured
// them under testdata/servers/ (INFO default commandstats of a plain instance and of a
// cluster-enabled one).

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "qz_redis_metrics/info_collector.h"

namespace qz::redis_metrics {
namespace {

std::string readFixture(const std::string& server, const std::string& file) {
  const std::string path = std::string(QZ_TESTDATA) + "/servers/" + server + "/" + file;
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << path;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The point a known field becomes.
std::string pointOf(const std::string& field) {
  return field == "rdb_last_save_time" ? "redis.status.rdb_secs_since_last_save"
                                       : "redis.status." + field;
}

struct Server {
  std::string name;
  // The major version the parser reads from "redis_version". Valkey 8.0 reports itself there
  // as Redis 7.2.4 (its own version is "valkey_version").
  int64_t versionMajor;
};

const Server kServers[] = {{"redis-7.0", 7}, {"valkey-8.0", 7}, {"redis-8.0", 8}};

// Known fields that none of these servers reports in the captured state: the two client
// buffer fields were renamed in Redis 5 and kept under their new names since; the AOF fields
// appear only with append-only mode on; the loading fields only while a dump loads.
const std::set<std::string, std::less<>> kAbsentEverywhere = {
    "client_longest_output_list", "client_biggest_input_buf", "aof_pending_rewrite",
    "aof_pending_bio_fsync",      "aof_delayed_fsync",        "loading_start_time",
    "loading_loaded_perc",
};

TEST(ServerRepliesTest, EveryKnownFieldIsFoundWhereTheServerReportsIt) {
  for (const Server& server : kServers) {
    for (const char* file : {"info.txt", "info_cluster.txt"}) {
      SCOPED_TRACE(server.name + "/" + file);
      const std::string reply = readFixture(server.name, file);
      ASSERT_FALSE(reply.empty());
      const ParsedInfo p = ParseInfo(reply, 7, ts::Ts(100), 1'900'000'000);
      EXPECT_EQ(p.versionMajor, server.versionMajor);
      for (const auto& [field, type] : KnownFields()) {
        const telemetry::Point* point = p.sample.Find(pointOf(field));
        if (kAbsentEverywhere.contains(field)) {
          EXPECT_EQ(point, nullptr) << field;
          continue;
        }
        ASSERT_NE(point, nullptr) << field;
        EXPECT_EQ(point->Type, type) << field;
      }
      const telemetry::Point* cluster = p.sample.Find("redis.status.cluster_enabled");
      ASSERT_NE(cluster, nullptr);
      EXPECT_EQ(cluster->Value, std::string(file) == "info_cluster.txt" ? 1 : 0);
    }
  }
}

// The capture ran the same commands on each server: SET and GET 20 times each, one LPUSH, one
// LRANGE, CLIENT LIST (a subcommand, reported as "client|list") and CONFIG GET.
TEST(ServerRepliesTest, CommandStatisticsOfEveryServer) {
  for (const Server& server : kServers) {
    SCOPED_TRACE(server.name);
    const ParsedInfo p = ParseInfo(readFixture(server.name, "info.txt"), 7, ts::Ts(100), 0);
    const struct {
      const char* command;
      double calls;
    } want[] = {{"set", 20},   {"get", 20},        {"lpush", 1},
                {"lrange", 1}, {"client|list", 1}, {"config|get", 1}};
    for (const auto& w : want) {
      SCOPED_TRACE(w.command);
      const std::string name = std::string("redis.status.com_") + w.command;
      const telemetry::Point* calls = p.sample.Find(name + ".tput");
      const telemetry::Point* time = p.sample.Find(name + ".time_us");
      ASSERT_NE(calls, nullptr);
      ASSERT_NE(time, nullptr);
      EXPECT_EQ(calls->Value, w.calls);
      EXPECT_GE(time->Value, 0);
    }
  }
}

// A freshly started server has not saved: the seconds since the last save are those since its
// start, which the same reply tells, so the two agree within the capture's few seconds.
TEST(ServerRepliesTest, SecondsSinceTheLastSaveComeFromTheServersClock) {
  for (const Server& server : kServers) {
    SCOPED_TRACE(server.name);
    const std::string reply = readFixture(server.name, "info.txt");
    const size_t at = reply.find("\r\nserver_time_usec:");
    ASSERT_NE(at, std::string::npos);
    const int64_t now = std::stoll(reply.substr(at + 19)) / 1'000'000;
    const ParsedInfo p = ParseInfo(reply, 7, ts::Ts(100), now);
    const telemetry::Point* since = p.sample.Find("redis.status.rdb_secs_since_last_save");
    ASSERT_NE(since, nullptr);
    EXPECT_GE(since->Value, 0);
    EXPECT_LE(since->Value, static_cast<double>(p.uptime) + 1);
  }
}

}  // namespace
}  // namespace qz::redis_metrics
