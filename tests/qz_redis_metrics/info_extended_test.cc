/*
 * Checks the extended Redis metrics from the parsing of one INFO reply up to the collector running
 * against a live server. Most tests feed made-up or recorded replies to InfoExtended::Step, which
 * adds points to a Sample, offers events to a queue and tells two optional observers. One
 * InfoExtended carries state from reply to reply (write rate, watched states, learnt keys, times
 * of warnings), so a test takes a fresh one or steps the same one through rising times. The Poll
 * tests call Step before Poll on each tick, with a scripted connection answering. The later tests
 * run getStatus on its own thread, feed it ticks, close the tick channel and join before they
 * drain.
 */
#include "qz_redis_metrics/info_extended.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <regex>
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
  // The path is built from the QZ_TESTDATA macro, which must expand to a string. A fixture that
  // can't be opened fails the test here but does not stop it: the reply is then empty, and the
  // checks that follow fail too.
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
  // Used when the caller passes no queue. It has room for 40 events, so that Step, whose result is
  // false once an event is dropped, is expected to return true here. Events put in it are lost
  // with it.
  chans::Chan<api_client::Event> own(40);
  telemetry::Sample sample;
  EXPECT_TRUE(ext.Step(reply, ts::Ts(t), false, sample, events != nullptr ? *events : own));
  std::map<std::string, Specimen> out;
  for (const Specimen& s : testing::Specimens(sample)) {
    // Keyed by name, so a name that comes twice leaves one entry, the last. Tests that send the
    // same line twice in a reply rest on this.
    out[s.Name] = s;
  }
  return out;
}

// The InfoExtended is new for each call, so the reply is read with no history: no write rate is
// known and no key has been learnt.
std::map<std::string, Specimen> extendedPoints(const std::string& reply) {
  InfoExtended ext(7);
  return extendedPoints(ext, reply);
}

// Every point named, with its value and type, and nothing from the collector's own table.
TEST(InfoExtendedTest, RealPrimaryReply) {
  const auto got = extendedPoints(loadReply("info_primary.txt"));
  // The literal list is checked as a subset, since the reply gives more points than these. The
  // ratios are written as divisions so that they are computed in double just as the expected
  // quotients: 1183320 bytes used of 104857600, and 1 client of 10000. The replica's lag is 0
  // because its offset equals the primary's 200.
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
    // An assertion rather than an expectation, because at() on the next line throws for a name
    // that is missing.
    ASSERT_TRUE(got.contains(w.Name)) << w.Name;
    EXPECT_EQ(got.at(w.Name), w);
  }
  // Every field of the table the primary reports comes with the table's type code.
  size_t fields = 0;
  // Goes through the whole field table and counts the fields that gave a point. A field added to
  // the table changes the expected count below, so the fixture must report it or the number of
  // absent fields must be raised.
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
  // The link's state is a word turned into a number, and a primary's reply has no such line, so
  // the point must be missing rather than 0, which would read as a link that is down.
  EXPECT_FALSE(got.contains("redis.status.master_link_status"));
  EXPECT_FALSE(got.contains("redis.status.slave_repl_offset"));
  // The collector's own fields stay the collector's.
  EXPECT_FALSE(got.contains("redis.status.used_memory"));
  // The throughput of a command comes from the collector's own table. InfoExtended adds only the
  // failed and rejected counts beside it, so the two never give one name twice.
  EXPECT_FALSE(got.contains("redis.status.com_get.tput"));
}

TEST(InfoExtendedTest, RealReplicaReply) {
  const auto got = extendedPoints(loadReply("info_replica.txt"));
  // Compares the whole Specimen, name, value and type code, so a role sent with the type of a
  // growing total would fail as well as a wrong number.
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
  // The fixture is a replica's reply, so a point under slave0 would mean that replica lines were
  // read without regard to the role.
  for (const auto& [name, point] : got) {
    EXPECT_FALSE(name.starts_with("redis.status.slave0.")) << name;
  }
}

TEST(InfoExtendedTest, LinesReadByFieldName) {
  // A case passes when the wanted points are there with their values and the absent ones are not.
  // Points named in neither list go unchecked, so a case can stay small.
  struct Case {
    std::string name;
    std::string reply;
    std::map<std::string, double> want;  // these points, with these values
    std::vector<std::string> absent;     // and none of these
  };
  // Some traces: offset 500 less the replica's 0 is 500 bytes of lag; 5 clients of 20 give 0.25.
  // MY-ERR.x_2 loses its dash and dot and becomes myerrx_2, while -+ loses everything and gives no
  // point. In the case of repeated names, db3 has expires=x before expires=4: the first one
  // decides even though it is unreadable, so the later, readable one is no fallback.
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
      {"the first of a name in a line counts",
       lines({"cmdstat_set:failed_calls=5,calls=1,failed_calls=6,rejected_calls=2,"
              "rejected_calls=3",
              "db3:keys=1,avg_ttl=7,keys=2,expires=x,expires=4"}),
       {{"redis.status.com_set.failed", 5},
        {"redis.status.com_set.rejected", 2},
        {"redis.status.db3.keys", 1},
        {"redis.status.db3.avg_ttl_ms", 7}},
       {"redis.status.db3.expires"}},
      {"unknown fields and junk are ignored",
       lines({"# Stats", "nocolon", "some_new_field:12", "maxmemory:abc", "tracking_clients:2"}),
       {{"redis.status.tracking_clients", 2}},
       {"redis.status.some_new_field", "redis.status.maxmemory"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh InfoExtended, so neither the order of the cases nor keys learnt in
    // one of them can sway another.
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
// Numbers are read as std::from_chars reads them after one leading "+", bit for bit, and only
// finite ones give points: a field's value and a command's counts alike.
TEST(InfoExtendedTest, NumbersReadAsFromCharsReadsThem) {
  // The texts cover the edges of reading a number: signs, leading zeros, trailing junk, no digits,
  // exponents and values a double can't hold exactly. 9007199254740993 is 2 to the 53rd plus 1,
  // which rounds to 9007199254740992.
  const std::string_view values[] = {"0",
                                     "7",
                                     "+7",
                                     "-0",
                                     "-7",
                                     "00012",
                                     "++7",
                                     "",
                                     "+",
                                     "-",
                                     "12a",
                                     " 1",
                                     "1.5",
                                     "1e3",
                                     "123456789012345",
                                     "1234567890123456",
                                     "9007199254740993",
                                     "99999999999999999999",
                                     "1e400",
                                     "inf",
                                     "nan",
                                     "0.1"};
  for (const std::string_view v : values) {
    SCOPED_TRACE(v);
    // std::from_chars takes no leading plus, so one is cut off first. Of "++7" that leaves "+7",
    // which is still refused, and of "+" it leaves nothing.
    const std::string_view digits = v.starts_with('+') ? v.substr(1) : v;
    double want = 0;
    const auto res = std::from_chars(digits.data(), digits.data() + digits.size(), want);
    // Four conditions make a text a number. The end pointer rules out "12a", where reading stops
    // after 12; the error code rules out "1e400", which is out of range; and isfinite rules out
    // "inf" and "nan", which from_chars itself accepts.
    const bool read = !digits.empty() && res.ec == std::errc() &&
                      res.ptr == digits.data() + digits.size() && std::isfinite(want);
    // The same text stands once as a field's whole value and once as a count inside a command's
    // line, so both ways of reading a number are held to the one rule.
    const std::string reply = lines(
        {"maxmemory:" + std::string(v), "cmdstat_get:calls=1,failed_calls=" + std::string(v)});
    InfoExtended ext(7);
    // The second round reads the same keys again with the same InfoExtended, so a number must come
    // out alike whether its key is new or already known.
    for (int round = 0; round < 2; ++round) {
      const auto got = extendedPoints(ext, reply, 1000 + static_cast<uint32_t>(round));
      for (const char* name : {"redis.status.maxmemory", "redis.status.com_get.failed"}) {
        ASSERT_EQ(got.contains(name), read) << name;
        if (read) {
          // Compares bits, not values, because -0.0 == 0.0 is true: a "-0" read as plain 0 would
          // pass an ordinary comparison.
          EXPECT_EQ(std::bit_cast<uint64_t>(got.at(name).Value), std::bit_cast<uint64_t>(want))
              << name;
        }
      }
    }
  }
}

// What InfoExtended learns of a key it keeps for the next replies (what the key is, the names
// of its points); replies whose keys change, come in another order, twice, or only look like
// the keys before them give the points that a fresh InfoExtended gives.
TEST(InfoExtendedTest, KeysRememberedAcrossRepliesGiveTheSamePoints) {
  // The replies are built to mislead a memory of earlier keys: the third has maxmemory next to
  // maxmemory_policy, the fourth has near misses such as db0x and cmdstat_getx and repeats whole
  // lines, the fifth has the keys of the third in another order, the sixth has lines cut short or
  // without a key, and the last is empty.
  const std::vector<std::string> replies = {
      loadReply("info_primary.txt"),
      loadReply("info_replica.txt"),
      lines({"maxmemory:100", "maxmemory_policy:noeviction", "used_memory:90", "maxclients:10",
             "connected_clients:4", "db0:keys=3,expires=1,avg_ttl=5",
             "cmdstat_get:calls=1,usec=2,rejected_calls=3,failed_calls=4"}),
      lines({"maxmemory_human:1", "maxmemory:200", "used_memory_rss:1", "used_memory:20",
             "db0x:keys=9", "db0:keys=4", "cmdstat_getx:calls=1,failed_calls=7",
             "cmdstat_get:calls=1,failed_calls=8",
             "cmdstat_get:calls=1,failed_calls=9,"
             "rejected_calls=1",
             "errorstat_ERR:count=2", "errorstat_ERR:count=3"}),
      lines({"cmdstat_get:calls=1,usec=2,rejected_calls=3,failed_calls=4", "db0:keys=3",
             "maxclients:10", "connected_clients:4", "maxmemory:100", "used_memory:90",
             "role:master", "slave0:ip=1,port=2,state=online,offset=5,lag=1",
             "master_repl_offset:50"}),
      lines({"role", "maxmemory", "maxmemory:", "db0:", "cmdstat_get:", ":1", "role:slave"}),
      "",
  };
  // The write rate behind a replica's lag in seconds depends on the replies before.
  const auto withoutHistory = [](std::map<std::string, Specimen> points) {
    // These points are dropped on both sides of the comparison, since the long-lived InfoExtended
    // may know a write rate that the fresh one can't.
    std::erase_if(points, [](const auto& p) { return p.first.ends_with(".lag_s"); });
    return points;
  };
  InfoExtended warm(7);
  uint32_t t = 1000;
  // In the first pass many keys are met for the first time. In the second they have been seen, and
  // the first reply now follows the empty one, so the same text is read from another starting
  // state.
  for (int pass = 0; pass < 2; ++pass) {
    for (size_t i = 0; i < replies.size(); ++i) {
      SCOPED_TRACE(::testing::Message() << "pass " << pass << ", reply " << i);
      const auto got = withoutHistory(extendedPoints(warm, replies[i], ++t));
      EXPECT_EQ(got, withoutHistory(extendedPoints(replies[i])));
    }
  }
  // Reply 3 has two cmdstat_get lines, with 8 and then 9 failed calls. Across lines the later one
  // stands, the reverse of a name repeated within one line, where the first counts.
  EXPECT_EQ(extendedPoints(warm, replies[3], ++t)["redis.status.com_get.failed"].Value, 9);
}

TEST(InfoExtendedTest, ReplicaLagInSecondsFollowsTheWriteRate) {
  InfoExtended ext(7);
  // Sends one reading at second t with the primary's and the replica's offsets. The times must
  // rise from call to call, since the write rate is taken between readings kept by the same
  // InfoExtended.
  const auto at = [&](uint32_t t, int offset, int replicaOffset) {
    return extendedPoints(ext,
                          lines({"role:master",
                                 "slave0:ip=127.0.0.1,port=1,state=online,offset=" +
                                     std::to_string(replicaOffset) + ",lag=0",
                                 "master_repl_offset:" + std::to_string(offset)}),
                          t);
  };
  EXPECT_FALSE(at(100, 1000, 0).contains("redis.status.slave0.lag_s"));  // rate unknown
  // 1000 bytes a second, the replica 2000 behind: two seconds.
  EXPECT_DOUBLE_EQ(at(101, 2000, 0).at("redis.status.slave0.lag_s").Value, 2.0);
  // From second 100 to 102 the offset went from 1000 to 3000, which is 1000 bytes a second. The
  // replica is at 1000, so 2000 bytes behind, which makes 2 seconds.
  EXPECT_DOUBLE_EQ(at(102, 3000, 1000).at("redis.status.slave0.lag_s").Value, 2.0);
  // Writes stop: the minute's rate falls, a replica still behind is further behind in time.
  EXPECT_DOUBLE_EQ(at(104, 3000, 1000).at("redis.status.slave0.lag_s").Value, 2000.0 / 500.0);
  // Past a minute of no writes the rate is 0: unknown, so no point; a caught-up replica is 0.
  EXPECT_FALSE(at(170, 3000, 1000).contains("redis.status.slave0.lag_s"));
  // With no byte lag the answer is 0 whatever the rate, so the point comes back although the rate
  // is still 0 and no division by it could be made.
  EXPECT_EQ(at(171, 3000, 3000).at("redis.status.slave0.lag_s").Value, 0);
}

// Sends more databases, replicas and error kinds than the bounds allow, and checks that the
// surplus is dropped in every reply while the log stays quiet between two warnings an hour apart.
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
  // The role comes after the replica lines here. Their points are expected all the same, so
  // whether replica lines count can't be settled from the lines read before them.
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
      // The conditional turns the truth value into 1 or 0, so the sum is the number of names with
      // both the prefix and the suffix. An empty suffix matches every name.
      n += name.starts_with(prefix) && name.ends_with(suffix) ? 1 : 0;
    }
    return n;
  };
  // The times sit on the edges of the hour: 4599 is 3599 seconds after the first warning and must
  // stay silent, 4600 is 3600 after it and warns again. The points are bounded at each of the
  // four, warned or not.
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
  // One reading of the watched state at second t. The key "!" is no state: the loop turns it into
  // a Reset, and its time is not used.
  struct Reading {
    std::string key;
    uint32_t t;
  };
  struct Case {
    std::string name;
    std::vector<Reading> readings;  // a key "!" resets the watch
    std::vector<std::string> want;  // "from -> to @t"
  };
  // The minute runs from the last report. With a -> b reported at 3, state a has its three
  // readings by 6 but must wait: at 62 only 59 seconds have gone, at 63 it is 60. If b is read
  // again at 30, the waiting change is forgotten, so nothing comes at 70. A reset forgets the
  // state but not the time of the report, which is why c, held since 7, also comes only at 63.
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
       {{"a", 0}, {"b", 1}, {"b", 2}, {"b", 3}, {"a", 4}, {"a", 5}, {"a", 6}, {"b", 30}, {"b", 70}},
       {"a -> b @3"}},
      {"a reset sets the next reading silently",
       {{"a", 0}, {"b", 1}, {"b", 2}, {"!", 2}, {"b", 3}, {"b", 4}, {"b", 5}},
       {}},
      {"a reset keeps the minute",
       {{"a", 0},
        {"b", 1},
        {"b", 2},
        {"b", 3},
        {"!", 3},
        {"b", 4},
        {"c", 5},
        {"c", 6},
        {"c", 7},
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
      // The same string is passed for both the state and its text, so the from and to of a change
      // can be compared with the keys. An empty result means that this reading reports nothing.
      if (auto change = w.Observe(r.key, r.key, r.t)) {
        got.push_back(change->from + " -> " + change->to + " @" + std::to_string(r.t));
        EXPECT_EQ(change->key, r.key);
      }
    }
    EXPECT_EQ(got, c.want);
  }
}

// The events of a run of replies, one a second from 1000 on, as
// "Type|Level|Metric|Message@second" with the second counted from the first reply.
std::vector<std::string> eventsOf(const std::vector<std::string>& replies,
                                  const std::set<size_t>& restartsAt = {}) {
  // One InfoExtended sees the whole run, as the hold of three readings and the minute between
  // reports build up over replies. Reply i is read at second 1000 + i, so the second after the @
  // is also the index of the reply that made the event.
  InfoExtended ext(5);
  chans::Chan<api_client::Event> events(40);
  for (size_t i = 0; i < replies.size(); ++i) {
    telemetry::Sample sample;
    // The queue is far larger than the number of events a case expects, so Step must return true;
    // false would mean that an event was dropped and the list below is short.
    EXPECT_TRUE(ext.Step(replies[i], ts::Ts(1000 + static_cast<uint32_t>(i)),
                         restartsAt.contains(i), sample, events));
  }
  std::vector<std::string> out;
  for (const api_client::Event& e : testing::Drain(events)) {
    EXPECT_EQ(e.Host, 5u);
    EXPECT_EQ(e.UUID.size(), 32u);
    EXPECT_GE(e.Start, 1000u);
    out.push_back(e.Type + "|" + e.Level + "|" + e.Metric + "|" + e.Message + "@" +
                  std::to_string(e.Start - 1000));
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
  // The replies carry connected_slaves too, so that one change of role yields two events from two
  // separate watches, in a fixed order.
  const std::string primary = lines({"role:master", "connected_slaves:1"});
  const std::string replica = lines({"role:slave", "master_link_status:up", "connected_slaves:0"});
  const std::string linkDown =
      lines({"role:slave", "master_link_status:down", "connected_slaves:0"});
  // The limit is 100, so the argument is the percentage in use: 91 gives a ratio of 0.91. The cast
  // drops a fraction, so only whole numbers make sense here.
  const auto mem = [](double used) {
    return lines({"used_memory:" + std::to_string(static_cast<int>(used)), "maxmemory:100"});
  };
  // The rewrite status is ok in every such reply, which shows that the other two can fail and
  // recover without an event for it.
  const auto persisted = [](std::string_view rdb, std::string_view aofWrite) {
    return lines({"rdb_last_bgsave_status:" + std::string(rdb), "aof_last_bgrewrite_status:ok",
                  "aof_last_write_status:" + std::string(aofWrite)});
  };
  const auto rejected = [](int n) { return lines({"rejected_connections:" + std::to_string(n)}); };
  // The numbers in restartsAt are indexes into replies, so a 3 marks the fourth reply as the first
  // one after a restart. The order of want matters, since the events are compared in the order
  // they left the queue.
  struct Case {
    std::string name;
    std::vector<std::string> replies;
    std::set<size_t> restartsAt;
    std::vector<std::string> want;
  };
  // Memory: 86 is read first, the 91s at 1 to 3 report at 3, the 87s at 4 to 73 change nothing,
  // and the 84s at 74 to 76 report at 76, with the last text of the old state, 0.87, as the start.
  // Refused connections: 12, 15 and 15 at 2 to 4 all lie above 10, so a count that keeps growing
  // does not restart the hold and the event says 10 -> 15. In the restart case five changed
  // readings, more than a hold needs, stay silent.
  const std::vector<Case> cases = {
      {"a primary becomes a replica",
       concat({repeat(primary, 2), repeat(replica, 3)}),
       {},
       {"Database Role Change|warn|redis.status.role|role master -> slave@4",
        "Database Replica Change|info|redis.status.connected_slaves|connected_slaves 1 -> 0@4"}},
      {"the link goes down and comes back after a minute",
       concat({repeat(replica, 1), repeat(linkDown, 3), repeat(replica, 70)}),
       {},
       {"Database Replication Link|warn|redis.status.master_link_status|"
        "master_link_status up -> down@3",
        "Database Replication Link|info|redis.status.master_link_status|"
        "master_link_status down -> up@63"}},
      {"a failed save and a failed write",
       concat({repeat(persisted("ok", "ok"), 1), repeat(persisted("err", "err"), 3),
               repeat(persisted("ok", "err"), 62)}),
       {},
       {"Database Persistence Failure|warn|redis.status.rdb_last_bgsave_status|"
        "rdb_last_bgsave_status ok -> err@3",
        "Database Persistence Failure|warn|redis.status.aof_last_write_status|"
        "aof_last_write_status ok -> err@3",
        "Database Persistence Failure|info|redis.status.rdb_last_bgsave_status|"
        "rdb_last_bgsave_status err -> ok@63"}},
      {"memory near its limit, and clear of it only below 85 %",
       concat({repeat(mem(86), 1), repeat(mem(91), 3), repeat(mem(87), 70), repeat(mem(84), 3)}),
       {},
       {"Database Memory Near Limit|warn|redis.status.used_memory_ratio|"
        "used_memory_ratio 0.86 -> 0.91@3",
        "Database Memory Near Limit|info|redis.status.used_memory_ratio|"
        "used_memory_ratio 0.87 -> 0.84@76"}},
      {"memory that starts near its limit is silent", repeat(mem(95), 5), {}, {}},
      {"refused connections",
       concat({repeat(rejected(10), 2), repeat(rejected(12), 1), repeat(rejected(15), 2),
               repeat(rejected(15), 3)}),
       {},
       {"Database Connections Rejected|warn|redis.status.rejected_connections|"
        "rejected_connections 10 -> 15@4"}},
      {"more refused connections within the minute wait for its end",
       concat({repeat(rejected(10), 2), repeat(rejected(15), 3), repeat(rejected(20), 62)}),
       {},
       {"Database Connections Rejected|warn|redis.status.rejected_connections|"
        "rejected_connections 10 -> 15@4",
        "Database Connections Rejected|warn|redis.status.rejected_connections|"
        "rejected_connections 15 -> 20@64"}},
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

// The observer hears of each event made, also of one the full queue drops.
TEST(InfoExtendedEventsTest, TheObserverHearsOfEachEvent) {
  std::vector<std::string> heard;
  // The observer is called with the event itself, apart from the queue. The lambda holds a
  // reference to heard, which is declared first and so outlives ext.
  InfoExtended ext(5, [&](const api_client::Event& e) { heard.push_back(e.Message); });
  chans::Chan<api_client::Event> events(1);
  // Seconds 1 to 3 are the three slave readings, so the first event is made at 3. Master is back
  // from 4 and held by 6, but the minute ends at 63, which is why the run goes on to 69. By then
  // the first event still fills the queue of one, and the second is dropped.
  for (uint32_t i = 0; i < 70; ++i) {
    telemetry::Sample sample;
    ext.Step(lines({i == 0 || i > 3 ? "role:master" : "role:slave"}), ts::Ts(1000 + i), false,
             sample, events);
  }
  EXPECT_EQ(heard, (std::vector<std::string>{"role master -> slave", "role slave -> master"}));
  EXPECT_EQ(events.Len(), 1u);
}

// Each reply tells the reading observer the server's role, link, replicas with their lag,
// persistence results and memory; the lag in seconds once a write rate is known.
TEST(InfoExtendedReadingTest, EachReplyTellsTheServerState) {
  std::vector<ServerReading> heard;
  // The empty second argument leaves the event observer unset, which the constructor allows; only
  // readings are listened to.
  InfoExtended ext(5, {}, [&](const ServerReading& r) { heard.push_back(r); });
  const std::string primary = loadReply("info_primary.txt");
  // The fixture already has a master_repl_offset line with 200. The line added at its end repeats
  // the field, and the later line is the one that counts, so the offset can be moved without a
  // second fixture.
  extendedPoints(ext, primary + "master_repl_offset:250\r\n", 1000);
  extendedPoints(ext, primary + "master_repl_offset:300\r\n", 1010);
  extendedPoints(ext, loadReply("info_replica.txt"), 1011);
  ASSERT_EQ(heard.size(), 3u);
  {
    const ServerReading& r = heard[1];
    EXPECT_EQ(r.t, 1010u);
    EXPECT_EQ(r.role, "master");
    // The link is an optional that stays empty on a primary, which sets it apart from a replica's
    // link that is down.
    EXPECT_FALSE(r.link);
    ASSERT_EQ(r.replicas.size(), 1u);
    EXPECT_EQ(r.replicas[0].name, "slave0");
    EXPECT_TRUE(r.replicas[0].online);
    EXPECT_EQ(r.replicas[0].lagBytes, 100);  // offset 300 against the replica's 200
    // 50 bytes written in 10 seconds: 100 bytes behind is 20 seconds.
    EXPECT_EQ(r.replicas[0].lagSeconds, 20);
    EXPECT_THAT(r.persistence,
                ElementsAre(std::pair<std::string, std::string>{"rdb_last_bgsave_status", "ok"},
                            std::pair<std::string, std::string>{"aof_last_bgrewrite_status", "ok"},
                            std::pair<std::string, std::string>{"aof_last_write_status", "ok"}));
    EXPECT_EQ(r.usedMemory, 1183320);
    EXPECT_EQ(r.maxMemory, 104857600);
  }
  // The first reading of a primary has no write rate yet: no lag in seconds.
  ASSERT_EQ(heard[0].replicas.size(), 1u);
  // Left empty rather than 0: the replica is 50 bytes behind, at 200 of 250, and 0 would claim
  // that it has caught up.
  EXPECT_FALSE(heard[0].replicas[0].lagSeconds);
  {
    const ServerReading& r = heard[2];
    EXPECT_EQ(r.role, "slave");
    EXPECT_EQ(r.link, "up");
    EXPECT_TRUE(r.replicas.empty());
    // The reply's limit of 0, which stands for no limit, is handed on as it is. A user of the
    // reading must check it before dividing by it.
    EXPECT_EQ(r.maxMemory, 0);
  }
}

TEST(InfoExtendedEventsTest, AFullQueueDropsTheEventAndSaysSo) {
  InfoExtended ext(5);
  chans::Chan<api_client::Event> events(1);
  // Takes the one free place beforehand, so that the first event InfoExtended makes finds the
  // queue full.
  ASSERT_TRUE(events.Offer(api_client::Event{}));
  log::testing::ScopedRecording rec;
  bool ok = true;
  for (uint32_t i = 0; i < 4; ++i) {
    telemetry::Sample sample;
    // Only the result of the last Step is kept. The fourth reply is the third slave reading, the
    // one that makes the event, so that is the call that must return false.
    ok = ext.Step(lines({i == 0 ? "role:master" : "role:slave"}), ts::Ts(1000 + i), false, sample,
                  events);
  }
  EXPECT_FALSE(ok);
  EXPECT_THAT(rec.Lines(),
              ::testing::Contains(HasSubstr("unable to send event to events channel")));
}

// A connection that answers INFO from a script and keeps the commands it was sent.
class RecordingConn : public testing::AnsweringConn {
 public:
  // Keeps bare pointers to the script and the list of commands. Both belong to the caller and must
  // outlive the connection; being outside it, they also carry on from one connection to the next
  // if the pool dials again.
  RecordingConn(std::deque<std::string>* script, std::vector<std::vector<std::string>>* sent)
      : script_(script), sent_(sent) {}
  Result<redis::Reply> Answer(const std::vector<std::string>& words) override {
    sent_->push_back(words);
    if (words[0] == "PING") {
      return redis::Reply{redis::Reply::Type::kStatus, "PONG", 0, {}};
    }
    // Any command other than PING and INFO gets an empty array, so a LATENCY request succeeds but
    // holds no histogram and adds no points.
    if (words[0] != "INFO") {
      return redis::Reply{redis::Reply::Type::kArray, "", 0, {}};
    }
    // Each INFO uses up one reply. The script must hold at least as many replies as INFO commands
    // are sent, as front() on an empty deque is undefined.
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

// What one run of the collector left behind. The list of sent commands is filled by the connection
// on the collector's thread, so it may be read only after that thread has been joined.
struct CollectorRun {
  std::vector<telemetry::Sample> samples;
  std::vector<api_client::Event> events;
  std::vector<std::vector<std::string>> sent;
};

// Runs getStatus over the replies, one tick for each, with the extended metrics on or off. Both
// runs share all the rest, so a difference in samples, events or commands comes from the option.
CollectorRun runCollector(const std::vector<std::string>& replies, bool extended) {
  CollectorRun out;
  std::deque<std::string> script(replies.begin(), replies.end());
  redis::Pool pool(
      testing::DialMade([&]() -> Result<std::unique_ptr<redis::Conn>> {
        return std::unique_ptr<redis::Conn>(std::make_unique<RecordingConn>(&script, &out.sent));
      }),
      nullptr);
  // Nothing is taken from these two queues before the collector has ended, so they need room for
  // the whole run: one sample for each reply, and its events.
  chans::Chan<telemetry::Sample> samples(400);
  chans::Chan<api_client::Event> events(40);
  chans::Chan<api_client::Event> faults(0);
  chans::Chan<common::polytick::Tick> ticks(0);
  auto state = checkin::Start("getStatus-extended-test");
  std::thread collector([&] {
    testing::OnOwnLoop([&](loop::Loop& l, loop::BlockingPool& p) {
      return getStatus(l, p, samples, events, faults, ticks, pool, *state,
                       InfoOptions{.host = 9, .extendedMetrics = extended});
    });
  });
  for (size_t i = 0; i < replies.size(); ++i) {
    // Tick i carries second 1000 + i and is answered with reply i, so the expected time of a
    // sample or event can be worked out from the reply's index.
    ticks.Send(common::polytick::Tick(std::chrono::seconds(1000 + i)));
  }
  // Closing the ticks is what ends getStatus. Without it the join would wait forever. The join
  // must also come before the function returns, because the thread works on its locals by
  // reference.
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
    // The expected sample is made by parsing the same reply directly. The faults count is added by
    // hand, since the collector puts it into the sample beside what ParseInfo yields.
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
  // Checks every command sent, so that with the option off neither LATENCY, CLUSTER nor the
  // errorstats section of INFO can slip in.
  for (const auto& words : off.sent) {
    EXPECT_TRUE(words[0] == "PING" ||
                words == (std::vector<std::string>{"INFO", "default", "commandstats"}))
        << words[0];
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
  // The replica's replies come at 1002, 1003 and 1004, and the change is reported at its third
  // reading.
  EXPECT_EQ(on.events[0].Start, 1004u);
  int latency = 0;
  for (const auto& words : on.sent) {
    if (words[0] == "INFO") {
      EXPECT_EQ(words, (std::vector<std::string>{"INFO", "default", "commandstats", "errorstats"}));
    } else if (words[0] == "LATENCY") {
      ++latency;
    } else {
      EXPECT_EQ(words[0], "PING");
    }
  }
  EXPECT_EQ(latency, 1);  // once a minute
}

// A real primary with a replica, keys in two databases and an error reply.
TEST(InfoExtendedRedisTest, ReadsARealPrimaryAndReplica) {
  // The primary starts a replica's full sync at once instead of waiting for others to join.
  testing::RedisServer primary({"--repl-diskless-sync-delay", "0"});
  testing::RedisServer replica;
  replica.Cli({"REPLICAOF", "127.0.0.1", std::to_string(primary.Port())});
  primary.Cli({"SET", "a", "1"});
  primary.Cli({"-n", "2", "SET", "b", "1"});
  // A key that isn't there is an ordinary answer, not an error. Of the two GETs sent, only the one
  // on the list fails, so com_get.failed is expected to be 1.
  primary.Cli({"-n", "2", "GET", "nosuchkey"});
  primary.Cli({"LPUSH", "list", "x"});
  primary.Cli({"GET", "list"});  // a WRONGTYPE error
  // Wait until the replica has the data (bounded).
  for (int i = 0; i < 200 && replica.Cli({"-n", "2", "DBSIZE"}).find('1') == std::string::npos;
       ++i) {
    // At most 200 waits of 50 ms, about 10 seconds. If the replica isn't ready by then, the test
    // goes on and the checks on its keys and link fail.
    std::this_thread::sleep_for(50ms);
  }
  // Runs the collector for a single tick against one server and returns its sample. Each call has
  // its own rig and so its own connections and queues.
  const auto collect = [](const testing::RedisServer& server) {
    testing::CollectorRig rig(server.Address());
    auto state = checkin::Start("getStatus-extended-redis-test");
    std::thread collector([&] {
      testing::OnOwnLoop([&](loop::Loop& l, loop::BlockingPool& p) {
        return getStatus(l, p, rig.samples, rig.events, rig.faults, rig.ticks, rig.pool, *state,
                         InfoOptions{.host = 3, .extendedMetrics = true});
      });
    });
    rig.ticks.Send(std::chrono::system_clock::now());
    rig.ticks.Close();
    collector.join();
    EXPECT_EQ(rig.samples.Len(), 1u);
    // If no sample came, an empty one is returned, so the checks fail on missing points instead of
    // reading an empty optional.
    return rig.samples.Recv().value_or(telemetry::Sample{});
  };
  const telemetry::Sample p = collect(primary);
  EXPECT_EQ(p.Get("redis.status.db0.keys").Value, 2);
  EXPECT_EQ(p.Get("redis.status.db2.keys").Value, 1);
  EXPECT_EQ(p.Get("redis.status.role").Value, 1);
  // Only the presence of the replica's points is checked: how far behind it is depends on the
  // moment of the reading.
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

// Builds a histogram from pairs of a bucket's upper bound in microseconds and the number of calls
// up to that bound. The counts are cumulative, so the last one equals calls.
LatencyHistogram hist(double calls, std::vector<std::pair<double, double>> cumulative) {
  return LatencyHistogram{.calls = calls, .cumulative = std::move(cumulative)};
}

TEST(LatencyWindowTest, PercentilesOfTheCallsBetweenTwoHistograms) {
  using P = std::optional<std::array<double, 3>>;
  struct Case {
    std::string name;
    LatencyHistogram before;
    LatencyHistogram now;
    P want;
  };
  // The tail: of 1000 calls the 500th, 990th and 999th fall in the buckets 2, 4 and 8. The lacking
  // bucket: 20 new calls, and the older histogram, without a bucket 4, counts as 10 there, so only
  // 1 new call is up to 4 and the 10th lies in 64. Were it taken as 0, 11 calls would seem to be
  // up to 4 and the median would come out as 4. Fewer calls than before, 10 after 50, give no
  // result at all.
  const std::vector<Case> cases = {
      {"all calls in one bucket", hist(0, {}), hist(10, {{8, 10}}), P({8, 8, 8})},
      {"only the window's calls count: the old fast ones do not", hist(100, {{4, 100}}),
       hist(200, {{4, 100}, {1024, 200}}), P({1024, 1024, 1024})},
      {"the tail", hist(0, {}), hist(1000, {{2, 500}, {4, 990}, {8, 999}, {16, 1000}}),
       P({2, 4, 8})},
      {"a bucket one histogram lacks carries the count below it", hist(10, {{2, 10}}),
       hist(30, {{2, 10}, {4, 11}, {64, 30}}), P({64, 64, 64})},
      {"no calls in between", hist(5, {{2, 5}}), hist(5, {{2, 5}}), std::nullopt},
      {"counts that went back", hist(50, {{2, 50}}), hist(10, {{2, 10}}), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WindowPercentiles(c.before, c.now), c.want);
  }
}

// The outer array alternates names and bodies, so its 4 elements are two commands. The buckets are
// a flat array as well: 2, 1, 8, 3 is read as 1 call up to 2 and 3 calls up to 8.
TEST(LatencyWindowTest, ReadsTheReplyShape) {
  // As the server sends it: a name, then calls and the cumulative buckets.
  const auto reply = redis::ReadReply(
      "*4\r\n$3\r\nget\r\n*4\r\n$5\r\ncalls\r\n:3\r\n$14\r\nhistogram_usec\r\n*4\r\n:2\r\n:1\r\n"
      ":8\r\n:3\r\n"
      "$3\r\nbad\r\n*2\r\n$5\r\ncalls\r\n:1\r\n");
  ASSERT_TRUE(reply) << reply.error().Message();
  const LatencyHistograms got = ParseLatencyHistograms(*reply);
  ASSERT_EQ(got.size(), 1u);  // "bad" has no buckets
  EXPECT_EQ(got.at("get").calls, 3);
  EXPECT_EQ(got.at("get").cumulative, (std::vector<std::pair<double, double>>{{2, 1}, {8, 3}}));
}

// A connection whose INFO text a test gives and whose other commands a function answers.
class PollConn : public testing::AnsweringConn {
 public:
  // Must be set before the connection is used: calling an empty std::function throws. A test may
  // capture its own variables by reference here and so change the answers in the middle of a run.
  std::function<Result<redis::Reply>(const std::vector<std::string>&)> answer;
  std::vector<std::vector<std::string>> sent;

  Result<redis::Reply> Answer(const std::vector<std::string>& words) override {
    sent.push_back(words);
    return answer(words);
  }
  std::optional<Error> Err() const override { return std::nullopt; }
  std::optional<Error> CheckQuiet() override { return std::nullopt; }
  // Counts the commands by their first word over the connection's whole life, so a test that wants
  // the number for one run needs a fresh connection or an empty list.
  size_t Count(std::string_view command) const {
    return static_cast<size_t>(
        std::count_if(sent.begin(), sent.end(), [&](const auto& w) { return w[0] == command; }));
  }
};

// A coroutine with parameters taken by reference: it keeps the references, not copies, so the
// arguments must live until the task has finished. Temporaries in the call that creates the task
// would be gone when it resumes.
loop::Task<void> pollTicks(loop::Loop& loop, InfoExtended& ext, redis::Conn& conn,
                           const std::vector<std::pair<uint32_t, std::string>>& ticks,
                           int64_t versionMajor, std::vector<telemetry::Sample>& out) {
  chans::Chan<api_client::Event> events(40);
  for (const auto& [t, info] : ticks) {
    telemetry::Sample sample;
    // Step goes first because Poll relies on what it read: whether CLUSTER INFO is asked for
    // depends on cluster_enabled in this INFO text. Both add to the same sample, which is moved
    // away only after Poll has finished.
    ext.Step(info, ts::Ts(t), false, sample, events);
    co_await ext.Poll(loop, conn, ts::Ts(t), versionMajor, sample);
    out.push_back(std::move(sample));
  }
}

std::vector<telemetry::Sample> poll(PollConn& conn,
                                    const std::vector<std::pair<uint32_t, std::string>>& ticks,
                                    int64_t versionMajor = 7) {
  // New for each call, so the times of the last requests, the last histogram and a noted refusal
  // don't carry over from one poll to the next. A test that needs them to last must keep its own
  // InfoExtended.
  InfoExtended ext(1);
  std::vector<telemetry::Sample> out;
  testing::OnOwnLoop([&](loop::Loop& l, loop::BlockingPool&) {
    return pollTicks(l, ext, conn, ticks, versionMajor, out);
  });
  return out;
}

// The reply for one command, set, with every call in the bucket up to 16 microseconds. Whatever
// the window between two such replies, each percentile is therefore 16 as long as calls has grown.
redis::Reply histogramReply(long long calls) {
  using T = redis::Reply::Type;
  return redis::Reply{T::kArray,
                      "",
                      0,
                      {redis::Reply{T::kString, "set", 0, {}},
                       redis::Reply{T::kArray,
                                    "",
                                    0,
                                    {redis::Reply{T::kString, "calls", 0, {}},
                                     redis::Reply{T::kInteger, "", calls, {}},
                                     redis::Reply{T::kString, "histogram_usec", 0, {}},
                                     redis::Reply{T::kArray,
                                                  "",
                                                  0,
                                                  {redis::Reply{T::kInteger, "", 16, {}},
                                                   redis::Reply{T::kInteger, "", calls, {}}}}}}}};
}

TEST(InfoExtendedPollTest, ARefusedHistogramIsLoggedOnceAndAskedAgainAfterAnHour) {
  PollConn conn;
  bool granted = false;
  long long calls = 0;
  // Captures granted and calls by reference. Copies of this function in the later connections
  // share the same two variables, so changing granted switches them all.
  conn.answer = [&](const std::vector<std::string>& words) -> Result<redis::Reply> {
    EXPECT_EQ(words, (std::vector<std::string>{"LATENCY", "HISTOGRAM"}));
    if (!granted) {
      return Fail(Error("NOPERM User mon has no permissions to run the 'latency|histogram' command",
                        ErrorKind::kServerReply));
    }
    // The count grows with each granted request, since two equal histograms would leave a window
    // without calls and so without percentiles.
    calls += 10;
    return histogramReply(calls);
  };
  log::testing::ScopedRecording rec;
  std::vector<std::pair<uint32_t, std::string>> ticks;
  // Refused at 0, the command may be asked for again at 3600. The last tick is one second short of
  // that, so a single request is expected for the four ticks.
  for (uint32_t t : {0u, 60u, 120u, 3599u}) {
    ticks.emplace_back(t, "");
  }
  poll(conn, ticks);
  EXPECT_EQ(conn.Count("LATENCY"), 1u);
  std::vector<std::string> warnings;
  for (const std::string& line : rec.Lines()) {
    if (line.find("may not run LATENCY HISTOGRAM") != std::string::npos) {
      warnings.push_back(line);
    }
  }
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_THAT(warnings[0], HasSubstr("grant it with the ACL rule +latency|histogram"));

  // Refused on and on: asked once an hour, logged once. Then granted: asked once a minute,
  // and the percentiles come from the second answer on.
  PollConn again;
  again.answer = conn.answer;
  granted = false;
  const std::vector<std::pair<uint32_t, std::string>> hours = {
      {0, ""}, {3600, ""}, {3660, ""}, {7200, ""}};
  // Requests go out at 0, 3600 and 7200, each refused; 3660 is a minute after a refusal, not an
  // hour, and is skipped. That makes 3.
  poll(again, hours);
  EXPECT_EQ(again.Count("LATENCY"), 3u);
  // The recording has been running since the first poll and still holds its line, so this counts
  // both runs together.
  size_t refusalLines = 0;
  for (const std::string& line : rec.Lines()) {
    refusalLines += line.find("may not run LATENCY HISTOGRAM") != std::string::npos ? 1 : 0;
  }
  EXPECT_EQ(refusalLines, 2u);  // one for each run, however often refused
  PollConn later;
  later.answer = conn.answer;
  // The ticks before the grant, and after it (named: the task reads them while it runs).
  const std::vector<std::pair<uint32_t, std::string>> refusedAt = {{0, ""}};
  const std::vector<std::pair<uint32_t, std::string>> grantedAt = {
      {3600, ""}, {3630, ""}, {3660, ""}};
  std::vector<telemetry::Sample> got;
  {
    // One InfoExtended serves both loops. It must still know at 3600 that it was refused at 0, and
    // at 3660 the histogram it got at 3600.
    InfoExtended ext(1);
    testing::OnOwnLoop([&](loop::Loop& l, loop::BlockingPool&) {
      return pollTicks(l, ext, later, refusedAt, 7, got);
    });
    // Switched while no loop is running, so the request at 0 is surely refused and the next one
    // surely granted.
    granted = true;
    testing::OnOwnLoop([&](loop::Loop& l, loop::BlockingPool&) {
      return pollTicks(l, ext, later, grantedAt, 7, got);
    });
  }
  EXPECT_EQ(later.Count("LATENCY"), 3u);  // at 0 (refused), 3600 and 3660
  // Index 0 is the refused tick, then come 3600, 3630 and 3660. The histograms at 3600 and 3660
  // have 10 and 20 calls, so the last sample describes the 10 in between, all in bucket 16.
  ASSERT_EQ(got.size(), 4u);
  EXPECT_FALSE(got[1].Has("redis.status.com_set.p50_us"));  // the first histogram of the run
  EXPECT_EQ(got[3].Get("redis.status.com_set.p50_us"),
            (Specimen{"redis.status.com_set.p50_us", 16, 'g'}));
  EXPECT_TRUE(got[3].Has("redis.status.com_set.p99_us"));
  EXPECT_TRUE(got[3].Has("redis.status.com_set.p999_us"));
}

TEST(InfoExtendedPollTest, ClusterInfoEveryTenSecondsOnlyOnAClusterNode) {
  PollConn conn;
  conn.answer = [](const std::vector<std::string>& words) -> Result<redis::Reply> {
    if (words[0] == "CLUSTER") {
      return redis::Reply{
          redis::Reply::Type::kString,
          "cluster_state:ok\r\ncluster_known_nodes:3\r\ncluster_stats_messages_sent:9"
          "\r\ncluster_new_thing:1\r\n",
          0,
          {}};
    }
    return redis::Reply{redis::Reply::Type::kArray, "", 0, {}};
  };
  std::vector<std::pair<uint32_t, std::string>> ticks;
  for (uint32_t t = 0; t < 25; ++t) {
    // Twenty-five ticks, one a second from 100 to 124: enough for three requests ten seconds
    // apart, and too short for a second histogram.
    ticks.emplace_back(100 + t, "cluster_enabled:0\r\n");
  }
  poll(conn, ticks, 6);  // and a server before 7.0: no histogram either
  EXPECT_TRUE(conn.sent.empty());

  // The same ticks again with the one field changed. The connection can be used again because
  // nothing was sent on it so far, so the counts below belong to the second run alone.
  for (auto& [t, info] : ticks) {
    info = "cluster_enabled:1\r\n";
  }
  const auto got = poll(conn, ticks);
  // Asked at 100, 110 and 120. The histogram is asked for once, at 100, as the next one would be
  // due a minute later; this run uses the default major version, 7.
  EXPECT_EQ(conn.Count("CLUSTER"), 3u);
  EXPECT_EQ(conn.Count("LATENCY"), 1u);
  ASSERT_EQ(got.size(), 25u);
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    // The cluster's points are in the samples of the ticks that asked for them, and are not
    // repeated in the nine between.
    EXPECT_EQ(got[i].Has("redis.status.cluster_state"), i % 10 == 0);
  }
  EXPECT_EQ(got[10].Get("redis.status.cluster_state").Value, 1);
  EXPECT_EQ(got[10].Get("redis.status.cluster_known_nodes"),
            (Specimen{"redis.status.cluster_known_nodes", 3, 'g'}));
  EXPECT_EQ(got[10].Get("redis.status.cluster_stats_messages_sent").Type, 'd');
  // Fields of the reply that aren't known are left out, so a newer server can't add names that the
  // reference lacks.
  EXPECT_FALSE(got[10].Has("redis.status.cluster_new_thing"));
}

// A real server: the histogram's window and CLUSTER INFO of a cluster node.
TEST(InfoExtendedRedisTest, LatencyAndClusterOfARealServer) {
  // The cluster bus listens 10000 above the port unless told otherwise.
  testing::RedisServer server(
      {"--cluster-enabled", "yes", "--cluster-port", std::to_string(testing::FreePort())});
  testing::CollectorRig rig(server.Address());
  auto state = checkin::Start("getStatus-extended-latency-test");
  std::thread collector([&] {
    testing::OnOwnLoop([&](loop::Loop& l, loop::BlockingPool& p) {
      return getStatus(l, p, rig.samples, rig.events, rig.faults, rig.ticks, rig.pool, *state,
                       InfoOptions{.host = 3, .extendedMetrics = true});
    });
  });
  // Read once, so that the second tick is exactly a minute after the first. The collector goes by
  // the time in the tick, which spares the test a real minute of waiting.
  const auto now = std::chrono::system_clock::now();
  rig.ticks.Send(now);
  // The first tick's sample, waited for with a bound (a failed INFO would give none).
  telemetry::Sample first;
  // The first sample must be in before the ECHO calls are made. It shows that the first histogram
  // has been taken, so the calls fall into the window between the two.
  for (int i = 0; i < 200 && rig.samples.TryRecv(&first) != chans::RecvOutcome::kValue; ++i) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(first.Has("redis.status.uptime_in_seconds"));
  // Calls after the first histogram, of a command a node without slots still runs.
  for (int i = 0; i < 5; ++i) {
    server.Cli({"ECHO", std::to_string(i)});
  }
  rig.ticks.Send(now + 60s);
  rig.ticks.Close();
  collector.join();
  // The first sample was taken out above, so the second is the only one left. The assertion also
  // guards the dereference on the next line.
  ASSERT_EQ(rig.samples.Len(), 1u);
  const telemetry::Sample second = *rig.samples.Recv();
  EXPECT_FALSE(first.Has("redis.status.com_echo.p50_us"));
  ASSERT_TRUE(second.Has("redis.status.com_echo.p50_us"));
  EXPECT_GT(second.Get("redis.status.com_echo.p50_us").Value, 0);
  // Only the order of the percentiles is checked, as real timings differ from run to run.
  EXPECT_GE(second.Get("redis.status.com_echo.p999_us").Value,
            second.Get("redis.status.com_echo.p50_us").Value);
  // A node without slots: known to itself only, its state not ok.
  EXPECT_EQ(first.Get("redis.status.cluster_known_nodes").Value, 1);
  EXPECT_EQ(first.Get("redis.status.cluster_state"),
            (Specimen{"redis.status.cluster_state", 0, 'g'}));
  EXPECT_TRUE(second.Has("redis.status.cluster_state"));
}

// A reference name as a pattern: N a number, CMD a command, KIND an error kind.
std::regex referencePattern(const std::string& name) {
  // Builds the pattern from left to right. The whole words are tried before the single N, because
  // KIND has an N in it that would otherwise become a number. So redis.status.dbN.keys turns into
  // redis\.status\.db[0-9]+\.keys. Every other capital N counts as a number too, so a name in the
  // reference can't use one as a plain letter.
  std::string re;
  for (size_t i = 0; i < name.size();) {
    if (name.compare(i, 3, "CMD") == 0) {
      re += "[^.]+";
      i += 3;
    } else if (name.compare(i, 4, "KIND") == 0) {
      re += "[a-z0-9_]+";
      i += 4;
    } else if (name[i] == 'N') {
      re += "[0-9]+";
      ++i;
    } else {
      // A dot left as it is would match any character and a bar would split the pattern in two, so
      // both are escaped. No other special characters are handled, and names in the reference must
      // do without them.
      if (name[i] == '.' || name[i] == '|') {
        re += '\\';
      }
      re += name[i++];
    }
  }
  return std::regex(re);
}

// Every point the extended set adds is in the reference, with the reference's type code.
TEST(ExtendedMetricsReferenceTest, EveryPointIsInTheReference) {
  std::vector<std::pair<std::regex, const ExtendedMetric*>> patterns;
  // The patterns point into this vector, so it must stay alive and unchanged as long as they are
  // used. Looping over the result of the call itself would leave them dangling.
  const std::vector<ExtendedMetric> metrics = ExtendedMetrics();
  for (const ExtendedMetric& m : metrics) {
    patterns.emplace_back(referencePattern(m.name), &m);
  }
  std::vector<Specimen> points;
  for (const char* fixture : {"info_primary.txt", "info_replica.txt"}) {
    for (const auto& [name, p] : extendedPoints(loadReply(fixture))) {
      points.push_back(p);
    }
  }
  // The latency and cluster points, and the lag in seconds, which need a second reading.
  PollConn conn;
  // The counter lives inside the lambda, hence mutable. It grows by 5 with each request for a
  // histogram, so the second one has 5 calls more than the first and percentiles can be made.
  conn.answer = [calls =
                     0LL](const std::vector<std::string>& words) mutable -> Result<redis::Reply> {
    if (words[0] == "CLUSTER") {
      return redis::Reply{
          redis::Reply::Type::kString, "cluster_state:ok\r\ncluster_size:1\r\n", 0, {}};
    }
    calls += 5;
    return histogramReply(calls);
  };
  const std::string primary = loadReply("info_primary.txt");
  // Sixty seconds apart, the least that brings a second histogram. The second reply also moves the
  // primary's offset from 200 to 400 with the replica still at 200, so there are both a write rate
  // and a lag in bytes.
  const std::vector<std::pair<uint32_t, std::string>> ticks = {
      {0, primary + "cluster_enabled:1\r\n"},
      {60, primary + "cluster_enabled:1\r\nmaster_repl_offset:400\r\n"}};
  const auto polled = poll(conn, ticks);
  for (const auto& sample : polled) {
    for (const Specimen& p : testing::Specimens(sample)) {
      points.push_back(p);
    }
  }
  std::set<std::string> names;
  for (const Specimen& p : points) {
    names.insert(p.Name);
    // The first pattern that matches the whole name decides which type code is expected, so two
    // entries that match the same name need the same type. The assertion below keeps the end
    // iterator from being dereferenced.
    const auto it = std::find_if(patterns.begin(), patterns.end(), [&](const auto& pattern) {
      return std::regex_match(p.Name, pattern.first);
    });
    ASSERT_NE(it, patterns.end()) << p.Name << " is not in the reference";
    EXPECT_EQ(p.Type, it->second->type) << p.Name;
  }
  // The loop above would also pass if a source gave no points. One name from each group makes sure
  // that the latency, cluster, replica and database points were really among those checked.
  for (const char* name : {"redis.status.com_set.p50_us", "redis.status.cluster_size",
                           "redis.status.slave0.lag_s", "redis.status.db3.avg_ttl_ms"}) {
    EXPECT_TRUE(names.contains(name)) << name;
  }
}

}  // namespace
}  // namespace qz::redis_metrics
