#include "qz_redis_metrics/info_extended.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "log/recording_destination.h"
#include "qz_redis_metrics/info_collector.h"
#include "support/collector_rig.h"
#include "support/drain.h"
#include "support/points.h"
#include "support/redis_server.h"

namespace qz::redis_metrics {
namespace {

using namespace std::chrono_literals;
using telemetry::Specimen;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A reply as the server sends it: the fixture's lines joined by CR LF.
std::string loadReply(const std::string& name) {
  std::ifstream in(std::string(QZ_TESTDATA) + "/" + name);
  EXPECT_TRUE(in) << name;
  std::string line;
  std::string reply;
  while (std::getline(in, line)) {
    reply += line;
    reply += "\r\n";
  }
  return reply;
}

// The lines joined by CR LF.
std::string lines(std::initializer_list<std::string_view> ls) {
  std::string out;
  for (std::string_view l : ls) {
    out.append(l).append("\r\n");
  }
  return out;
}

// The points InfoExtended adds for one reply on its own.
std::map<std::string, Specimen> extendedPoints(InfoExtended& ext, const std::string& reply,
                                               uint32_t t = 1000,
                                               chans::Chan<api_client::Event>* events = nullptr) {
  chans::Chan<api_client::Event> own(40);
  telemetry::Sample sample;
  EXPECT_TRUE(ext.Step(reply, ts::Ts(t), false, sample, events != nullptr ? *events : own));
  std::map<std::string, Specimen> out;
  for (const Specimen& s : testing::Specimens(sample)) {
    out[s.Name] = s;
  }
  return out;
}

std::map<std::string, Specimen> extendedPoints(const std::string& reply) {
  InfoExtended ext(7);
  return extendedPoints(ext, reply);
}

// Every point named, with its value and type, and nothing from the collector's own table.
TEST(InfoExtendedTest, RealPrimaryReply) {
  const auto got = extendedPoints(loadReply("info_primary.txt"));
  const std::vector<Specimen> want = {
      {"redis.status.db0.keys", 2, 'g'},
      {"redis.status.db0.expires", 1, 'g'},
      {"redis.status.db0.avg_ttl_ms", 992049, 'g'},
      {"redis.status.db3.keys", 2, 'g'},
      {"redis.status.db3.expires", 0, 'g'},
      {"redis.status.db3.avg_ttl_ms", 0, 'g'},
      {"redis.status.role", 1, 'g'},
      {"redis.status.rdb_last_bgsave_status", 1, 'g'},
      {"redis.status.aof_last_bgrewrite_status", 1, 'g'},
      {"redis.status.aof_last_write_status", 1, 'g'},
      {"redis.status.slave0.offset_lag_bytes", 0, 'g'},
      {"redis.status.slave0.ack_age_s", 1, 'g'},
      {"redis.status.slave0.online", 1, 'g'},
      // No byte lag: no lag in seconds either, before any write rate is known.
      {"redis.status.slave0.lag_s", 0, 'g'},
      {"redis.status.errorstat_err", 1, 'd'},
      {"redis.status.errorstat_wrongtype", 1, 'd'},
      {"redis.status.com_get.failed", 1, 'd'},
      {"redis.status.com_get.rejected", 0, 'd'},
      {"redis.status.maxmemory", 104857600, 'g'},
      {"redis.status.master_repl_offset", 200, 'd'},
      {"redis.status.maxclients", 10000, 'g'},
      {"redis.status.used_memory_ratio", 1183320.0 / 104857600.0, 'g'},
      {"redis.status.clients_ratio", 1.0 / 10000.0, 'g'},
  };
  for (const Specimen& w : want) {
    ASSERT_TRUE(got.contains(w.Name)) << w.Name;
    EXPECT_EQ(got.at(w.Name), w);
  }
  // Every field of the table the primary reports comes with the table's type code.
  size_t fields = 0;
  for (const auto& [field, spec] : ExtendedFields()) {
    const auto it = got.find("redis.status." + field);
    if (it != got.end()) {
      ++fields;
      EXPECT_EQ(it->second.Type, spec.type) << field;
    }
  }
  // The replica-only fields are absent (master_last_io_seconds_ago, master_sync_in_progress,
  // slave_repl_offset, master_link_down_since_seconds); the primary has all the others.
  EXPECT_EQ(fields, ExtendedFields().size() - 4);
  EXPECT_FALSE(got.contains("redis.status.master_link_status"));
  EXPECT_FALSE(got.contains("redis.status.slave_repl_offset"));
  // The collector's own fields stay the collector's.
  EXPECT_FALSE(got.contains("redis.status.used_memory"));
  EXPECT_FALSE(got.contains("redis.status.com_get.tput"));
}

TEST(InfoExtendedTest, RealReplicaReply) {
  const auto got = extendedPoints(loadReply("info_replica.txt"));
  EXPECT_EQ(got.at("redis.status.role"), (Specimen{"redis.status.role", 0, 'g'}));
  EXPECT_EQ(got.at("redis.status.master_link_status"),
            (Specimen{"redis.status.master_link_status", 1, 'g'}));
  EXPECT_EQ(got.at("redis.status.slave_repl_offset").Type, 'd');
  EXPECT_EQ(got.at("redis.status.master_sync_in_progress").Value, 0);
  EXPECT_TRUE(got.contains("redis.status.master_last_io_seconds_ago"));
  EXPECT_EQ(got.at("redis.status.db3.keys").Value, 2);
  // maxmemory 0: no ratio.
  EXPECT_EQ(got.at("redis.status.maxmemory").Value, 0);
  EXPECT_FALSE(got.contains("redis.status.used_memory_ratio"));
  for (const auto& [name, point] : got) {
    EXPECT_FALSE(name.starts_with("redis.status.slave0.")) << name;
  }
}

TEST(InfoExtendedTest, LinesReadByFieldName) {
  struct Case {
    std::string name;
    std::string reply;
    std::map<std::string, double> want;  // these points, with these values
    std::vector<std::string> absent;     // and none of these
  };
  const std::vector<Case> cases = {
      {"database fields in another order, with unknown ones",
       lines({"db12:subexpiry=3,avg_ttl=50,keys=9,expires=4,future=x"}),
       {{"redis.status.db12.keys", 9},
        {"redis.status.db12.expires", 4},
        {"redis.status.db12.avg_ttl_ms", 50}},
       {}},
      {"a database field that is not a number is left out",
       lines({"db1:keys=abc,expires=1"}),
       {{"redis.status.db1.expires", 1}},
       {"redis.status.db1.keys", "redis.status.db1.avg_ttl_ms"}},
      {"keys that only look like databases or replicas",
       lines({"dbx:keys=1", "db:keys=1", "slave_read_only:1", "role:master",
              "master_repl_offset:10"}),
       {{"redis.status.role", 1}},
       {"redis.status.dbx.keys", "redis.status.db.keys", "redis.status.slave_read_only"}},
      {"a replica not yet online, behind the primary",
       lines({"role:master", "slave0:ip=127.0.0.1,port=1,state=wait_bgsave,offset=0,lag=7",
              "master_repl_offset:500"}),
       {{"redis.status.slave0.online", 0},
        {"redis.status.slave0.offset_lag_bytes", 500},
        {"redis.status.slave0.ack_age_s", 7}},
       // Behind, and no write rate known yet.
       {"redis.status.slave0.lag_s"}},
      {"replica lines of a replica are not its replicas",
       lines({"role:slave", "slave0:ip=127.0.0.1,port=1,state=online,offset=0,lag=0",
              "master_repl_offset:500"}),
       {{"redis.status.role", 0}},
       {"redis.status.slave0.offset_lag_bytes", "redis.status.slave0.online"}},
      {"error kinds lower-cased, reduced to letters, digits and _",
       lines({"errorstat_MY-ERR.x_2:count=3", "errorstat_-+:count=1", "errorstat_ERR:count=x"}),
       {{"redis.status.errorstat_myerrx_2", 3}},
       {"redis.status.errorstat_", "redis.status.errorstat_err"}},
      {"states as numbers; unknown words give nothing",
       lines({"role:slave", "master_link_status:down", "rdb_last_bgsave_status:err",
              "aof_last_bgrewrite_status:ok", "aof_last_write_status:maybe"}),
       {{"redis.status.role", 0},
        {"redis.status.master_link_status", 0},
        {"redis.status.rdb_last_bgsave_status", 0},
        {"redis.status.aof_last_bgrewrite_status", 1}},
       {"redis.status.aof_last_write_status"}},
      {"ratios need a limit",
       lines({"used_memory:50", "maxmemory:0", "connected_clients:5", "maxclients:20"}),
       {{"redis.status.clients_ratio", 0.25}, {"redis.status.maxmemory", 0}},
       {"redis.status.used_memory_ratio"}},
      {"commands: failed and rejected calls only when the line has them",
       lines({"cmdstat_set:calls=1,usec=2,usec_per_call=2.00,rejected_calls=4,failed_calls=5",
              "cmdstat_get:calls=1,usec=2,usec_per_call=2.00"}),
       {{"redis.status.com_set.failed", 5}, {"redis.status.com_set.rejected", 4}},
       {"redis.status.com_get.failed", "redis.status.com_get.rejected"}},
      {"unknown fields and junk are ignored",
       lines({"# Stats", "nocolon", "some_new_field:12", "maxmemory:abc", "tracking_clients:2"}),
       {{"redis.status.tracking_clients", 2}},
       {"redis.status.some_new_field", "redis.status.maxmemory"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = extendedPoints(c.reply);
    for (const auto& [name, value] : c.want) {
      ASSERT_TRUE(got.contains(name)) << name;
      EXPECT_DOUBLE_EQ(got.at(name).Value, value) << name;
    }
    for (const std::string& name : c.absent) {
      EXPECT_FALSE(got.contains(name)) << name;
    }
  }
}

// The lag in seconds is the byte lag over the primary's write rate of the last minute.
TEST(InfoExtendedTest, ReplicaLagInSecondsFollowsTheWriteRate) {
  InfoExtended ext(7);
  const auto at = [&](uint32_t t, int offset, int replicaOffset) {
    return extendedPoints(
        ext,
        lines({"role:master",
               "slave0:ip=127.0.0.1,port=1,state=online,offset=" + std::to_string(replicaOffset) +
                   ",lag=0",
               "master_repl_offset:" + std::to_string(offset)}),
        t);
  };
  EXPECT_FALSE(at(100, 1000, 0).contains("redis.status.slave0.lag_s"));  // rate unknown
  // 1000 bytes a second, the replica 2000 behind: two seconds.
  EXPECT_DOUBLE_EQ(at(101, 2000, 0).at("redis.status.slave0.lag_s").Value, 2.0);
  EXPECT_DOUBLE_EQ(at(102, 3000, 1000).at("redis.status.slave0.lag_s").Value, 2.0);
  // Writes stop: the minute's rate falls, a replica still behind is further behind in time.
  EXPECT_DOUBLE_EQ(at(104, 3000, 1000).at("redis.status.slave0.lag_s").Value, 2000.0 / 500.0);
  // Past a minute of no writes the rate is 0: unknown, so no point; a caught-up replica is 0.
  EXPECT_FALSE(at(170, 3000, 1000).contains("redis.status.slave0.lag_s"));
  EXPECT_EQ(at(171, 3000, 3000).at("redis.status.slave0.lag_s").Value, 0);
}

TEST(InfoExtendedTest, BoundsDropLinesWithOneWarningAnHour) {
  std::vector<std::string_view> big;
  std::vector<std::string> store;
  for (int i = 0; i < 20; ++i) {
    store.push_back("db" + std::to_string(i) + ":keys=1,expires=0,avg_ttl=0");
  }
  for (int i = 0; i < 40; ++i) {
    store.push_back("slave" + std::to_string(i) + ":ip=127.0.0.1,port=1,state=online,offset=5");
  }
  for (int i = 0; i < 130; ++i) {
    store.push_back("errorstat_E" + std::to_string(i) + ":count=1");
  }
  store.push_back("role:master");
  store.push_back("master_repl_offset:5");
  std::string reply;
  for (const auto& l : store) {
    reply += l + "\r\n";
  }
  log::testing::ScopedRecording rec;
  InfoExtended ext(7);
  const auto count = [](const std::map<std::string, Specimen>& got, std::string_view prefix,
                        std::string_view suffix) {
    size_t n = 0;
    for (const auto& [name, p] : got) {
      n += name.starts_with(prefix) && name.ends_with(suffix) ? 1 : 0;
    }
    return n;
  };
  for (uint32_t t : {1000u, 1001u, 4599u, 4600u}) {
    const auto got = extendedPoints(ext, reply, t);
    EXPECT_EQ(count(got, "redis.status.db", ".keys"), kMaxDatabases);
    EXPECT_TRUE(got.contains("redis.status.db15.keys"));
    EXPECT_EQ(count(got, "redis.status.slave", ".online"), kMaxReplicas);
    EXPECT_EQ(count(got, "redis.status.errorstat_", ""), kMaxErrorKinds);
  }
  size_t warnings = 0;
  for (const std::string& line : rec.Lines()) {
    if (line.find("INFO reports more than") != std::string::npos) {
      ++warnings;
    }
  }
  // Three bounds, warned at 1000 and again an hour later at 4600.
  EXPECT_EQ(warnings, 6u);
}

// Reported changes of one watch for a sequence of readings.
TEST(StateWatchTest, HoldAndRateRules) {
  struct Reading {
    std::string key;
    uint32_t t;
  };
  struct Case {
    std::string name;
    std::vector<Reading> readings;  // a key "!" resets the watch
    std::vector<std::string> want;  // "from -> to @t"
  };
  const std::vector<Case> cases = {
      {"the first reading is silent", {{"a", 0}}, {}},
      {"a new state is reported at its third reading",
       {{"a", 0}, {"b", 1}, {"b", 2}, {"b", 3}, {"b", 4}},
       {"a -> b @3"}},
      {"two readings are not enough", {{"a", 0}, {"b", 1}, {"b", 2}, {"a", 3}}, {}},
      {"a flap restarts the count",
       {{"a", 0}, {"b", 1}, {"b", 2}, {"a", 3}, {"b", 4}, {"b", 5}, {"b", 6}},
       {"a -> b @6"}},
      {"another new state restarts the count",
       {{"a", 0}, {"b", 1}, {"b", 2}, {"c", 3}, {"c", 4}, {"c", 5}},
       {"a -> c @5"}},
      {"one change a minute; a held state comes when the minute ends",
       {{"a", 0}, {"b", 1}, {"b", 2}, {"b", 3}, {"a", 4}, {"a", 5}, {"a", 6}, {"a", 62}, {"a", 63}},
       {"a -> b @3", "b -> a @63"}},
      {"a state gone back before the minute ends is not reported",
       {{"a", 0}, {"b", 1}, {"b", 2}, {"b", 3}, {"a", 4}, {"a", 5}, {"a", 6}, {"b", 30},
        {"b", 70}},
       {"a -> b @3"}},
      {"a reset sets the next reading silently",
       {{"a", 0}, {"b", 1}, {"b", 2}, {"!", 2}, {"b", 3}, {"b", 4}, {"b", 5}},
       {}},
      {"a reset keeps the minute",
       {{"a", 0}, {"b", 1}, {"b", 2}, {"b", 3}, {"!", 3}, {"b", 4}, {"c", 5}, {"c", 6}, {"c", 7},
        {"c", 63}},
       {"a -> b @3", "b -> c @63"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StateWatch w;
    std::vector<std::string> got;
    for (const Reading& r : c.readings) {
      if (r.key == "!") {
        w.Reset();
        continue;
      }
      if (auto change = w.Observe(r.key, r.key, r.t)) {
        got.push_back(change->from + " -> " + change->to + " @" + std::to_string(r.t));
        EXPECT_EQ(change->key, r.key);
      }
    }
    EXPECT_EQ(got, c.want);
  }
}

// The events of a run of replies, one a second, as "Type|Level|Metric|Message".
std::vector<std::string> eventsOf(const std::vector<std::string>& replies,
                                  const std::set<size_t>& restartsAt = {}) {
  InfoExtended ext(5);
  chans::Chan<api_client::Event> events(40);
  for (size_t i = 0; i < replies.size(); ++i) {
    telemetry::Sample sample;
    EXPECT_TRUE(ext.Step(replies[i], ts::Ts(1000 + static_cast<uint32_t>(i)),
                         restartsAt.contains(i), sample, events));
  }
  std::vector<std::string> out;
  for (const api_client::Event& e : testing::Drain(events)) {
    EXPECT_EQ(e.Host, 5u);
    EXPECT_EQ(e.UUID.size(), 32u);
    EXPECT_GE(e.Start, 1000u);
    out.push_back(e.Type + "|" + e.Level + "|" + e.Metric + "|" + e.Message);
  }
  return out;
}

std::vector<std::string> repeat(const std::string& reply, int n) {
  return std::vector<std::string>(static_cast<size_t>(n), reply);
}

std::vector<std::string> concat(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) {
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

TEST(InfoExtendedEventsTest, EachStateChangeIsOneEvent) {
  const std::string primary = lines({"role:master", "connected_slaves:1"});
  const std::string replica =
      lines({"role:slave", "master_link_status:up", "connected_slaves:0"});
  const std::string linkDown =
      lines({"role:slave", "master_link_status:down", "connected_slaves:0"});
  const auto mem = [](double used) {
    return lines({"used_memory:" + std::to_string(static_cast<int>(used)), "maxmemory:100"});
  };
  const auto persisted = [](std::string_view rdb, std::string_view aofWrite) {
    return lines({"rdb_last_bgsave_status:" + std::string(rdb), "aof_last_bgrewrite_status:ok",
                  "aof_last_write_status:" + std::string(aofWrite)});
  };
  const auto rejected = [](int n) { return lines({"rejected_connections:" + std::to_string(n)}); };
  struct Case {
    std::string name;
    std::vector<std::string> replies;
    std::set<size_t> restartsAt;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"a primary becomes a replica",
       concat({repeat(primary, 2), repeat(replica, 3)}),
       {},
       {"Database Role Change|warn|redis.status.role|role master -> slave",
        "Database Replica Change|info|redis.status.connected_slaves|connected_slaves 1 -> 0"}},
      {"the link goes down and comes back after a minute",
       concat({repeat(replica, 1), repeat(linkDown, 3), repeat(replica, 70)}),
       {},
       {"Database Replication Link|warn|redis.status.master_link_status|"
        "master_link_status up -> down",
        "Database Replication Link|info|redis.status.master_link_status|"
        "master_link_status down -> up"}},
      {"a failed save and a failed write",
       concat({repeat(persisted("ok", "ok"), 1), repeat(persisted("err", "err"), 3),
               repeat(persisted("ok", "err"), 62)}),
       {},
       {"Database Persistence Failure|warn|redis.status.rdb_last_bgsave_status|"
        "rdb_last_bgsave_status ok -> err",
        "Database Persistence Failure|warn|redis.status.aof_last_write_status|"
        "aof_last_write_status ok -> err",
        "Database Persistence Failure|info|redis.status.rdb_last_bgsave_status|"
        "rdb_last_bgsave_status err -> ok"}},
      {"memory near its limit, and clear of it only below 85 %",
       concat({repeat(mem(86), 1), repeat(mem(91), 3), repeat(mem(87), 70), repeat(mem(84), 3)}),
       {},
       {"Database Memory Near Limit|warn|redis.status.used_memory_ratio|"
        "used_memory_ratio 0.86 -> 0.91",
        "Database Memory Near Limit|info|redis.status.used_memory_ratio|"
        "used_memory_ratio 0.87 -> 0.84"}},
      {"memory that starts near its limit is silent", repeat(mem(95), 5), {}, {}},
      {"refused connections",
       concat({repeat(rejected(10), 2), repeat(rejected(12), 1), repeat(rejected(15), 2),
               repeat(rejected(15), 3)}),
       {},
       {"Database Connections Rejected|warn|redis.status.rejected_connections|"
        "rejected_connections 10 -> 15"}},
      {"a restart sets every state afresh, silently",
       concat({repeat(primary, 1), repeat(persisted("ok", "ok"), 1), repeat(rejected(10), 1),
               repeat(lines({"role:slave", "rdb_last_bgsave_status:err", "rejected_connections:0",
                             "connected_slaves:0"}),
                      5)}),
       {3},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(eventsOf(c.replies, c.restartsAt), c.want);
  }
}

TEST(InfoExtendedEventsTest, AFullQueueDropsTheEventAndSaysSo) {
  InfoExtended ext(5);
  chans::Chan<api_client::Event> events(1);
  ASSERT_TRUE(events.Offer(api_client::Event{}));
  log::testing::ScopedRecording rec;
  bool ok = true;
  for (uint32_t i = 0; i < 4; ++i) {
    telemetry::Sample sample;
    ok = ext.Step(lines({i == 0 ? "role:master" : "role:slave"}), ts::Ts(1000 + i), false, sample,
                  events);
  }
  EXPECT_FALSE(ok);
  EXPECT_THAT(rec.Lines(), ::testing::Contains(HasSubstr("unable to send event to events channel")));
}

// A connection that answers INFO from a script and keeps the commands it was sent.
class RecordingConn : public testing::AnsweringConn {
 public:
  RecordingConn(std::deque<std::string>* script, std::vector<std::vector<std::string>>* sent)
      : script_(script), sent_(sent) {}
  Result<redis::Reply> Answer(const std::vector<std::string>& words) override {
    sent_->push_back(words);
    if (words[0] == "PING") {
      return redis::Reply{redis::Reply::Type::kStatus, "PONG", 0, {}};
    }
    std::string next = script_->front();
    script_->pop_front();
    return redis::Reply{redis::Reply::Type::kString, next, 0, {}};
  }
  std::optional<Error> Err() const override { return std::nullopt; }
  std::optional<Error> CheckQuiet() override { return std::nullopt; }

 private:
  std::deque<std::string>* script_;
  std::vector<std::vector<std::string>>* sent_;
};

struct CollectorRun {
  std::vector<telemetry::Sample> samples;
  std::vector<api_client::Event> events;
  std::vector<std::vector<std::string>> sent;
};

CollectorRun runCollector(const std::vector<std::string>& replies, bool extended) {
  CollectorRun out;
  std::deque<std::string> script(replies.begin(), replies.end());
  redis::Pool pool(
      [&]() -> Result<std::unique_ptr<redis::Conn>> {
        return std::unique_ptr<redis::Conn>(std::make_unique<RecordingConn>(&script, &out.sent));
      },
      nullptr);
  chans::Chan<telemetry::Sample> samples(400);
  chans::Chan<api_client::Event> events(40);
  chans::Chan<api_client::Event> faults(0);
  chans::Chan<common::polytick::Tick> ticks(0);
  auto state = checkin::Start("getStatus-extended-test");
  std::thread collector([&] {
    testing::OnOwnLoop([&](loop::Loop& l, loop::BlockingPool& p) {
      return getStatus(l, p, samples, events, faults, ticks, pool, *state,
                       StatusOptions{.host = 9, .extendedMetrics = extended});
    });
  });
  for (size_t i = 0; i < replies.size(); ++i) {
    ticks.Send(common::polytick::Tick(std::chrono::seconds(1000 + i)));
  }
  ticks.Close();
  collector.join();
  out.samples = testing::Drain(samples);
  out.events = testing::Drain(events);
  return out;
}

// With the option off the collector sends what it always sent and yields the collector's own
// points only; with it on, the same replies add the extended points and events.
TEST(InfoExtendedCollectorTest, OffChangesNothingOnAddsPointsAndEvents) {
  const std::string primary = loadReply("info_primary.txt");
  const std::string replica = loadReply("info_replica.txt");
  const std::vector<std::string> replies = {primary, primary, replica, replica, replica};

  const CollectorRun off = runCollector(replies, false);
  ASSERT_EQ(off.samples.size(), replies.size());
  EXPECT_TRUE(off.events.empty());
  for (size_t i = 0; i < replies.size(); ++i) {
    SCOPED_TRACE(i);
    telemetry::Sample want =
        ParseInfo(replies[i], 9, ts::Ts(1000 + static_cast<uint32_t>(i)), 0).sample;
    want.Add("redis.status.orvasta_faults", 0, telemetry::kTypeCounter);
    // The seconds since the last save follow the wall clock: compare them apart.
    telemetry::Sample got = off.samples[i];
    EXPECT_TRUE(got.Has("redis.status.rdb_secs_since_last_save"));
    got.Points.Remove("redis.status.rdb_secs_since_last_save");
    want.Points.Remove("redis.status.rdb_secs_since_last_save");
    EXPECT_EQ(testing::Specimens(got), testing::Specimens(want));
  }
  for (const auto& words : off.sent) {
    if (words[0] == "INFO") {
      EXPECT_EQ(words, (std::vector<std::string>{"INFO", "default", "commandstats"}));
    }
  }

  const CollectorRun on = runCollector(replies, true);
  ASSERT_EQ(on.samples.size(), replies.size());
  EXPECT_TRUE(on.samples[0].Has("redis.status.db0.keys"));
  EXPECT_TRUE(on.samples[0].Has("redis.status.slave0.offset_lag_bytes"));
  EXPECT_TRUE(on.samples[0].Has("redis.status.uptime_in_seconds"));
  EXPECT_TRUE(on.samples[0].Has("redis.status.orvasta_faults"));
  EXPECT_GT(on.samples[0].GetNumMetrics(), off.samples[0].GetNumMetrics());
  ASSERT_FALSE(on.events.empty());
  EXPECT_EQ(on.events[0].Type, "Database Role Change");
  EXPECT_EQ(on.events[0].Message, "role master -> slave");
  EXPECT_EQ(on.events[0].Start, 1004u);
  for (const auto& words : on.sent) {
    if (words[0] == "INFO") {
      EXPECT_EQ(words, (std::vector<std::string>{"INFO", "default", "commandstats", "errorstats"}));
    }
  }
}

// A real primary with a replica, keys in two databases and an error reply.
TEST(InfoExtendedRedisTest, ReadsARealPrimaryAndReplica) {
  // The primary starts a replica's full sync at once instead of waiting for others to join.
  testing::RedisServer primary({"--repl-diskless-sync-delay", "0"});
  testing::RedisServer replica;
  replica.Cli({"REPLICAOF", "127.0.0.1", std::to_string(primary.Port())});
  primary.Cli({"SET", "a", "1"});
  primary.Cli({"-n", "2", "SET", "b", "1"});
  primary.Cli({"-n", "2", "GET", "nosuchkey"});
  primary.Cli({"LPUSH", "list", "x"});
  primary.Cli({"GET", "list"});  // a WRONGTYPE error
  // Wait until the replica has the data (bounded).
  for (int i = 0; i < 200 && replica.Cli({"-n", "2", "DBSIZE"}).find('1') == std::string::npos;
       ++i) {
    std::this_thread::sleep_for(50ms);
  }
  const auto collect = [](const testing::RedisServer& server) {
    testing::CollectorRig rig(server.Address());
    auto state = checkin::Start("getStatus-extended-redis-test");
    std::thread collector([&] {
      testing::OnOwnLoop([&](loop::Loop& l, loop::BlockingPool& p) {
        return getStatus(l, p, rig.samples, rig.events, rig.faults, rig.ticks, rig.pool, *state,
                         StatusOptions{.host = 3, .extendedMetrics = true});
      });
    });
    rig.ticks.Send(std::chrono::system_clock::now());
    rig.ticks.Close();
    collector.join();
    EXPECT_EQ(rig.samples.Len(), 1u);
    return rig.samples.Recv().value_or(telemetry::Sample{});
  };
  const telemetry::Sample p = collect(primary);
  EXPECT_EQ(p.Get("redis.status.db0.keys").Value, 2);
  EXPECT_EQ(p.Get("redis.status.db2.keys").Value, 1);
  EXPECT_EQ(p.Get("redis.status.role").Value, 1);
  EXPECT_TRUE(p.Has("redis.status.slave0.offset_lag_bytes"));
  EXPECT_TRUE(p.Has("redis.status.slave0.online"));
  EXPECT_EQ(p.Get("redis.status.errorstat_wrongtype"),
            (Specimen{"redis.status.errorstat_wrongtype", 1, 'd'}));
  EXPECT_EQ(p.Get("redis.status.com_get.failed").Value, 1);
  EXPECT_TRUE(p.Has("redis.status.total_net_input_bytes"));
  EXPECT_TRUE(p.Has("redis.status.clients_ratio"));
  const telemetry::Sample r = collect(replica);
  EXPECT_EQ(r.Get("redis.status.role").Value, 0);
  EXPECT_TRUE(r.Has("redis.status.master_link_status"));
  EXPECT_EQ(r.Get("redis.status.db2.keys").Value, 1);
  EXPECT_FALSE(r.Has("redis.status.slave0.offset_lag_bytes"));
}

}  // namespace
}  // namespace qz::redis_metrics
