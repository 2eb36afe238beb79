#include "qz_redis_metrics/info_collector.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <deque>
#include <map>
#include <sstream>
#include <thread>

#include "log/recording_destination.h"
#include "qz_redis_metrics/info_lines.h"
#include "support/collector_rig.h"
#include "support/drain.h"
#include "support/points.h"
#include "support/redis_server.h"

namespace qz::redis_metrics {
namespace {

using namespace std::chrono_literals;
using telemetry::Specimen;

// The lines of INFO's form: headers, empty lines and lines without a colon are passed over; a
// line ends only at "\r\n", and the last one may have no line end at all.
TEST(NextInfoFieldTest, TakesEachKeyValueLine) {
  std::string_view reply =
      "# Server\r\nredis_version:7.0.15\r\n\r\nno colon here\r\na:b:c\r\nodd:x\ry\r\n"
      "bare:1\nmore:2\r\n#x:y\r\nlast:9";
  std::vector<std::pair<std::string, std::string>> got;
  std::string_view key, value;
  while (NextInfoField(reply, key, value)) {
    got.emplace_back(key, value);
  }
  const std::vector<std::pair<std::string, std::string>> want = {{"redis_version", "7.0.15"},
                                                                 {"a", "b:c"},
                                                                 {"odd", "x\ry"},
                                                                 {"bare", "1\nmore:2"},
                                                                 {"last", "9"}};
  EXPECT_EQ(got, want);
  EXPECT_TRUE(reply.empty());
}

// Once a reply has taught the order of its keys, a line is matched against the key expected
// there first: a longer key that starts with it, the bare key without a colon, and a value
// holding colons still read as the first colon says.
TEST(InfoNamesTest, ExpectedKeyIsTheLinesKeyOnlyUpToItsColon) {
  InfoNames names;
  const std::string_view taught[] = {"used_memory:1", "a:1", "used_memory:2"};
  for (const std::string_view line : taught) {
    std::string_view key;
    std::string_view value;
    names.Lookup(line, key, value);
  }
  struct Case {
    std::string_view line;
    bool field;
    std::string_view value;
    InfoNames::Kind kind;
  };
  // Each case follows "used_memory" as it does in the taught order, where "a" is expected.
  const Case cases[] = {
      {"a:x:y", true, "x:y", InfoNames::Kind::kIgnored},
      {"ab:1", true, "1", InfoNames::Kind::kIgnored},
      {"a", false, "", InfoNames::Kind::kIgnored},
      {"a:", true, "", InfoNames::Kind::kIgnored},
      {"used_memory_rss:7", true, "7", InfoNames::Kind::kField},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    names.Begin();
    std::string_view key;
    std::string_view value = "unset";
    ASSERT_NE(names.Lookup("used_memory:3", key, value), nullptr);
    EXPECT_EQ(value, "3");
    value = "unset";
    const InfoNames::Key* k = names.Lookup(c.line, key, value);
    ASSERT_EQ(k != nullptr, c.field);
    if (k != nullptr) {
      EXPECT_EQ(value, c.value);
      EXPECT_EQ(k->kind, c.kind);
    }
  }
  // "ab" and "used_memory_rss" are keys of their own now, besides the two taught ones.
  EXPECT_EQ(names.NumKeys(), 4u);
}

TEST(ParseInfoTest, KnownFieldsCommandsAndDerivedValues) {
  const std::string reply =
      "# Server\r\n"
      "redis_version:7.0.15\r\n"
      "uptime_in_seconds:1234\r\n"
      "\r\n"
      "# Memory\r\n"
      "used_memory:abc\r\n"
      "used_memory_rss:2048\r\n"
      "mem_fragmentation_ratio:1.23\r\n"
      "rdb_last_save_time:500\r\n"
      "total_commands_processed:99\r\n"
      "nocolonhere\r\n"
      "used_cpu_sys:1.5\r\n"
      "used_cpu_sys:2.5\r\n"
      "# Commandstats\r\n"
      "cmdstat_get:calls=2,usec=15,usec_per_call=7.50\r\n"
      "cmdstat_client|list:calls=1,usec=3,usec_per_call=3.00,rejected_calls=0\r\n"
      "cmdstat_bad:calls=x,usec=1\r\n"
      "cmdstat_short:calls=4\r\n"
      "cmdstat_:calls=1,usec=1\r\n"
      "cmdstat:calls=1,usec=1\r\n";
  const std::map<std::string, Specimen, std::less<>> want = {
      {"redis.status.uptime_in_seconds", {"redis.status.uptime_in_seconds", 1234, 'd'}},
      {"redis.status.used_memory_rss", {"redis.status.used_memory_rss", 2048, 'g'}},
      {"redis.status.mem_fragmentation_ratio", {"redis.status.mem_fragmentation_ratio", 1.23, 'g'}},
      {"redis.status.rdb_secs_since_last_save",
       {"redis.status.rdb_secs_since_last_save", 100, 'g'}},
      {"redis.status.total_commands_processed", {"redis.status.total_commands_processed", 99, 'd'}},
      {"redis.status.used_cpu_sys", {"redis.status.used_cpu_sys", 2.5, 'd'}},
      {"redis.status.com_get.tput", {"redis.status.com_get.tput", 2, 'd'}},
      {"redis.status.com_get.time_us", {"redis.status.com_get.time_us", 15, 'd'}},
      {"redis.status.com_client|list.tput", {"redis.status.com_client|list.tput", 1, 'd'}},
      {"redis.status.com_client|list.time_us", {"redis.status.com_client|list.time_us", 3, 'd'}},
      {"redis.status.com_.tput", {"redis.status.com_.tput", 1, 'd'}},
      {"redis.status.com_.time_us", {"redis.status.com_.time_us", 1, 'd'}},
  };
  std::vector<Specimen> wantPoints;  // in name order, as the map holds them
  for (const auto& [name, point] : want) {
    wantPoints.push_back(point);
  }
  // The same reply on a fresh connection and then again on one that has met its keys.
  InfoNames names;
  for (const char* round : {"first", "again"}) {
    SCOPED_TRACE(round);
    const ParsedInfo p = ParseInfo(reply, 42, ts::Ts(700), 600, names);
    EXPECT_EQ(p.uptime, 1234);
    EXPECT_EQ(p.sample.Host, 42u);
    EXPECT_EQ(p.sample.Timestamp, ts::Ts(700));
    EXPECT_EQ(testing::Specimens(p.sample), wantPoints);
  }
}

TEST(ParseInfoTest, JunkAndMissingFieldsCostOnlyTheirPoints) {
  struct Case {
    std::string reply;
    size_t points;
    int64_t uptime;
  };
  const Case cases[] = {
      {"", 0, 0},
      {"# Server\r\nredis_version:7\r\n", 0, 0},
      {"uptime_in_seconds:notanumber\r\n", 1, 0},
      {"connected_clients:1e400\r\nblocked_clients:\r\nloading:nan\r\n", 1, 0},
      {std::string("used_memory:\0\xff\r\n", 16) + "connected_clients:7", 1, 0},
      {"uptime_in_seconds:99999999999999999999999\r\n", 1, 0},
      {std::string(100000, ':') + "\r\nuptime_in_seconds:5", 1, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply.substr(0, 40));
    const ParsedInfo p = ParseInfo(c.reply, 1, ts::Ts(1), 1);
    EXPECT_EQ(p.sample.GetNumMetrics(), c.points);
    EXPECT_EQ(p.uptime, c.uptime);
  }
}

// Values are read as std::from_chars reads them, whatever their length or sign: a field as a
// double (after one leading "+"), bit for bit; the uptime and a command's counts as 64-bit
// integers, none on an overflow (the counts' digits after one leading "+" or "-").
TEST(ParseInfoTest, NumbersReadAsFromCharsReadsThem) {
  const std::string_view values[] = {"0",
                                     "7",
                                     "+7",
                                     "-0",
                                     "-7",
                                     "00012",
                                     "++7",
                                     "+-7",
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
                                     "999999999999999999",
                                     "9223372036854775807",
                                     "9223372036854775808",
                                     "-9223372036854775808",
                                     "-9223372036854775809",
                                     "18446744073709551617",
                                     "0.1",
                                     "nan"};
  const auto withoutPlus = [](std::string_view s) { return s.starts_with('+') ? s.substr(1) : s; };
  const auto asDouble = [](std::string_view s) -> std::optional<double> {
    double v = 0;
    const auto res = std::from_chars(s.data(), s.data() + s.size(), v);
    if (s.empty() || res.ec != std::errc() || res.ptr != s.data() + s.size()) {
      return std::nullopt;
    }
    return v;
  };
  const auto asInt = [](std::string_view s) -> std::optional<int64_t> {
    int64_t v = 0;
    const auto res = std::from_chars(s.data(), s.data() + s.size(), v);
    if (res.ec != std::errc() || res.ptr != s.data() + s.size()) {
      return std::nullopt;
    }
    return v;
  };
  InfoNames names;
  for (const std::string_view v : values) {
    SCOPED_TRACE(v);
    const std::string reply = "used_memory:" + std::string(v) +
                              "\r\nuptime_in_seconds:" + std::string(v) +
                              "\r\ncmdstat_get:calls=1,usec=" + std::string(v) + "\r\n";
    // Twice with the same names (the second reply meets the keys it expects), once afresh.
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(round);
      const ParsedInfo p =
          round < 2 ? ParseInfo(reply, 1, ts::Ts(1), 1, names) : ParseInfo(reply, 1, ts::Ts(1), 1);
      const telemetry::Point* field = p.sample.Find("redis.status.used_memory");
      const std::optional<double> wantField = asDouble(withoutPlus(v));
      ASSERT_EQ(field != nullptr, wantField.has_value());
      if (field != nullptr && !std::isnan(*wantField)) {
        EXPECT_EQ(std::bit_cast<uint64_t>(field->Value), std::bit_cast<uint64_t>(*wantField));
      }
      EXPECT_EQ(p.uptime, asInt(v).value_or(0));
      // The counts are read up to the first byte that is no digit: only whole numbers here.
      const std::string_view unsignedDigits =
          v.substr(v.starts_with('+') || v.starts_with('-') ? 1 : 0);
      if (unsignedDigits.find_first_not_of("0123456789") == std::string_view::npos) {
        const telemetry::Point* usec = p.sample.Find("redis.status.com_get.time_us");
        const std::optional<int64_t> wantUsec = asInt(withoutPlus(v));
        ASSERT_EQ(usec != nullptr, wantUsec.has_value());
        if (usec != nullptr) {
          EXPECT_EQ(usec->Value, static_cast<double>(*wantUsec));
        }
      }
    }
  }
}

// A value that gives no point says why in a debug line, the same on a fresh collector and on
// one that expects its key.
TEST(ParseInfoTest, UnreadValuesAreDebugLines) {
  const std::string reply =
      "used_memory:12a\r\n"
      "mem_fragmentation_ratio:1e400\r\n"
      "blocked_clients:\r\n"
      "connected_clients:+\r\n"
      "cmdstat_get:calls=1,usec=x\r\n"
      "cmdstat_set:calls=99999999999999999999,usec=1\r\n"
      "cmdstat_del:calls=2\r\n"
      "cmdstat_hget:calls=\r\n"
      "cmdstat_hset:call\r\n"
      "cmdstat_incr:count=1\r\n"
      "cmdstat_decr:calls=3,usec=\r\n"
      "cmdstat_ping:calls=4,usec=5\r\n";
  const std::vector<std::string> want = {
      R"([DEBUG] variable used_memory strconv.ParseFloat: parsing "12a": invalid syntax)",
      R"([DEBUG] variable mem_fragmentation_ratio strconv.ParseFloat: parsing "1e400": )"
      "value out of range",
      R"([DEBUG] variable blocked_clients strconv.ParseFloat: parsing "": invalid syntax)",
      R"([DEBUG] variable connected_clients strconv.ParseFloat: parsing "+": invalid syntax)",
      R"([DEBUG] variable cmdstat_get expected integer)",
      R"([DEBUG] variable cmdstat_set expected integer)",
      R"([DEBUG] variable cmdstat_del unexpected EOF)",
      R"([DEBUG] variable cmdstat_hget unexpected EOF)",
      R"([DEBUG] variable cmdstat_hset unexpected EOF)",
      R"([DEBUG] variable cmdstat_incr input does not match format)",
      R"([DEBUG] variable cmdstat_decr unexpected EOF)",
  };
  InfoNames names;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    log::testing::ScopedRecording rec(static_cast<int>(log::LogLevel::DEBUG));
    const ParsedInfo p =
        round < 2 ? ParseInfo(reply, 1, ts::Ts(1), 1, names) : ParseInfo(reply, 1, ts::Ts(1), 1);
    EXPECT_EQ(log::testing::TaggedLines(rec), want);
    EXPECT_EQ(testing::Specimens(p.sample),
              (std::vector<Specimen>{{"redis.status.com_ping.time_us", 5, 'd'},
                                     {"redis.status.com_ping.tput", 4, 'd'}}));
  }
}

// A line is the key expected there only when it starts with that key and a colon: a longer
// key, the key without a colon or another key of the same length (one byte apart, at its
// start, middle or end) is a line of its own.
TEST(ParseInfoTest, OnlyTheExpectedKeyAndItsColonMatchIt) {
  struct Case {
    std::string_view expected;  // the key that came first in the reply before
    std::string_view line;      // the first line of this one
    std::vector<Specimen> want;
  };
  const Case cases[] = {
      {"used_memory", "used_memory_rss:5", {{"redis.status.used_memory_rss", 5, 'g'}}},
      {"loading", "loading_start_time:4", {{"redis.status.loading_start_time", 4, 'g'}}},
      {"used_memory", "used_memory", {}},
      {"used_memory", "used_memory:", {}},
      {"used_memory", "used_memory:7", {{"redis.status.used_memory", 7, 'g'}}},
      {"loading", "loadinG:1", {}},
      {"loading", "Loading:1", {}},
      {"loading", "loaDing:1", {}},
      {"used_memory", "used_memorY:1", {}},
      {"used_memory", "Used_memory:1", {}},
      {"used_memory", "used_mEmory:1", {}},
      {"connected_clients", "connected_clientS:1", {}},
      {"connected_clients", "connectEd_clients:1", {}},
      {"connected_clients", "connected_cLients:1", {}},
      {"used_cpu_sys", "used_cpu_syS:1", {}},
      {"used_cpu_sys", "used_cpu_sys_children:6", {{"redis.status.used_cpu_sys_children", 6, 'd'}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    InfoNames names;
    ParseInfo(std::string(c.expected) + ":1\r\n", 1, ts::Ts(1), 1, names);
    const std::string reply = std::string(c.line) + "\r\n";
    EXPECT_EQ(testing::Specimens(ParseInfo(reply, 1, ts::Ts(1), 1, names).sample), c.want);
  }
}

// The name of a point of the sample; fails the test when there is none.
const telemetry::MetricName& nameOf(const telemetry::Sample& s, std::string_view name) {
  static const telemetry::MetricName kNone;
  const telemetry::Point* p = s.Find(name);
  EXPECT_NE(p, nullptr) << name;
  return p != nullptr ? p->Name : kNone;
}

TEST(ParseInfoTest, RemembersNamesAcrossRepliesThatChange) {
  const std::string first =
      "# Server\r\nuptime_in_seconds:10\r\n# Memory\r\nused_memory:100\r\n"
      "rdb_last_save_time:40\r\n# Commandstats\r\ncmdstat_get:calls=1,usec=2\r\n";
  // Lines in another order, one gone, a command new and one command twice.
  const std::string second =
      "cmdstat_set:calls=3,usec=4\r\nuptime_in_seconds:11\r\ncmdstat_get:calls=5,usec=6\r\n"
      "cmdstat_get:calls=7,usec=8\r\nrdb_last_save_time:45\r\n";
  const std::string replies[] = {first, second, first, "", "# Server\r\n", second, first};
  InfoNames names;
  std::vector<ParsedInfo> got;
  for (const std::string& reply : replies) {
    SCOPED_TRACE(::testing::Message() << "reply " << got.size());
    got.push_back(ParseInfo(reply, 3, ts::Ts(100), 50, names));
    // What a collector that remembers names reports is what a fresh one reports.
    const ParsedInfo fresh = ParseInfo(reply, 3, ts::Ts(100), 50);
    EXPECT_EQ(testing::Specimens(got.back().sample), testing::Specimens(fresh.sample));
    EXPECT_TRUE(got.back().sample.Equal(fresh.sample));
    EXPECT_EQ(got.back().uptime, fresh.uptime);
  }
  EXPECT_EQ(testing::Specimens(got[1].sample),
            (std::vector<Specimen>{{"redis.status.com_get.time_us", 8, 'd'},
                                   {"redis.status.com_get.tput", 7, 'd'},
                                   {"redis.status.com_set.time_us", 4, 'd'},
                                   {"redis.status.com_set.tput", 3, 'd'},
                                   {"redis.status.rdb_secs_since_last_save", 5, 'g'},
                                   {"redis.status.uptime_in_seconds", 11, 'd'}}));
  EXPECT_EQ(got[3].sample.GetNumMetrics(), 0u);
  // Each name was made once: later samples share the text of the first that had it.
  for (const char* name :
       {"redis.status.uptime_in_seconds", "redis.status.com_get.tput",
        "redis.status.com_get.time_us", "redis.status.rdb_secs_since_last_save"}) {
    SCOPED_TRACE(name);
    for (const size_t i : {1, 2, 5, 6}) {
      EXPECT_TRUE(nameOf(got[i].sample, name).SameAs(nameOf(got[0].sample, name))) << i;
    }
  }
  EXPECT_TRUE(nameOf(got[2].sample, "redis.status.used_memory")
                  .SameAs(nameOf(got[6].sample, "redis.status.used_memory")));
  EXPECT_TRUE(nameOf(got[5].sample, "redis.status.com_set.tput")
                  .SameAs(nameOf(got[1].sample, "redis.status.com_set.tput")));
}

TEST(ParseInfoTest, EndlessNewKeysDoNotPileUp) {
  std::string flood;
  for (int i = 0; i < 2100; ++i) {
    flood +=
        "cmdstat_c" + std::to_string(i) + ":calls=1,usec=1\r\nkey" + std::to_string(i) + ":1\r\n";
  }
  const std::string normal = "uptime_in_seconds:10\r\ncmdstat_get:calls=1,usec=2\r\n";
  InfoNames names;
  EXPECT_EQ(ParseInfo(flood, 1, ts::Ts(1), 1, names).sample.GetNumMetrics(), 4200u);
  EXPECT_EQ(names.NumKeys(), 4200u);
  // The next reply starts afresh instead of adding to what the flood left.
  const ParsedInfo p = ParseInfo(normal, 1, ts::Ts(1), 1, names);
  EXPECT_EQ(names.NumKeys(), 2u);
  EXPECT_LE(names.Builder().NumNames(), 3u);
  EXPECT_EQ(testing::Specimens(p.sample),
            (std::vector<Specimen>{{"redis.status.com_get.time_us", 2, 'd'},
                                   {"redis.status.com_get.tput", 1, 'd'},
                                   {"redis.status.uptime_in_seconds", 10, 'd'}}));
}

// A connection that answers INFO from a script; an empty entry is a network failure.
class ScriptedConn : public testing::AnsweringConn {
 public:
  explicit ScriptedConn(std::deque<std::string>* script) : script_(script) {}
  Result<redis::Reply> Answer(const std::vector<std::string>& words) override {
    if (words[0] == "PING") {
      return redis::Reply{redis::Reply::Type::kStatus, "PONG", 0, {}};
    }
    std::string next = script_->front();
    script_->pop_front();
    if (next.empty()) {
      err_ = Error("read tcp: connection reset", ErrorKind::kNetwork);
      return Fail(*err_);
    }
    return redis::Reply{redis::Reply::Type::kString, next, 0, {}};
  }
  std::optional<Error> Err() const override { return err_; }
  std::optional<Error> CheckQuiet() override { return err_; }

 private:
  std::deque<std::string>* script_;
  std::optional<Error> err_;
};

class GetStatusTest : public ::testing::Test {
 protected:
  GetStatusTest()
      : pool_(testing::DialMade([this]() -> Result<std::unique_ptr<redis::Conn>> {
                return std::unique_ptr<redis::Conn>(std::make_unique<ScriptedConn>(&script_));
              }),
              nullptr) {}

  // Runs getStatus over one tick per scripted reply.
  void run(std::initializer_list<std::string> replies, int64_t infoFreq = 1) {
    script_.assign(replies);
    const size_t n = script_.size();
    std::thread collector([&] {
      testing::OnOwnLoop([&](loop::Loop& l, loop::BlockingPool& p) {
        return getStatus(l, p, samples_, events_, faults_, ticks_, pool_, *state_,
                         InfoOptions{.host = 9, .infoFreq = infoFreq});
      });
    });
    for (size_t i = 0; i < n && infoFreq != 0; ++i) {
      ticks_.Send(common::polytick::Tick(std::chrono::seconds(1000 + i)));
    }
    ticks_.Close();
    collector.join();
  }

  std::deque<std::string> script_;
  redis::Pool pool_;
  chans::Chan<telemetry::Sample> samples_{400};
  chans::Chan<api_client::Event> events_{40};
  chans::Chan<api_client::Event> faults_{0};
  chans::Chan<common::polytick::Tick> ticks_{0};
  std::shared_ptr<checkin::State> state_ = checkin::Start("getStatus-test");
};

TEST_F(GetStatusTest, RestartsBecomeEventsAndFailuresCostOneTick) {
  run({"uptime_in_seconds:500\r\n", "uptime_in_seconds:3\r\n", "", "connected_clients:1\r\n"});
  const std::vector<telemetry::Sample> got = testing::Drain(samples_);
  ASSERT_EQ(got.size(), 3u);  // the failed INFO gave none
  for (const auto& sample : got) {
    EXPECT_EQ(sample.Host, 9u);
    EXPECT_EQ(sample.Get("redis.status.orvasta_faults"),
              (Specimen{"redis.status.orvasta_faults", 0, 'c'}));
  }
  EXPECT_EQ(got[0].Timestamp, ts::Ts(1000));
  EXPECT_EQ(got[2].Timestamp, ts::Ts(1003));
  std::vector<std::string> messages;
  for (const api_client::Event& e : testing::Drain(events_)) {
    EXPECT_EQ(e.Type, "Database Server Restart");
    EXPECT_EQ(e.Metric, "redis.status.uptime_in_seconds");
    EXPECT_EQ(e.Level, "warn");
    EXPECT_EQ(e.Host, 9u);
    EXPECT_EQ(e.UUID.size(), 32u);
    messages.push_back(e.Message);
  }
  // The failed tick left the previous uptime at 3; the reply without uptime counts as 0.
  EXPECT_EQ(messages, (std::vector<std::string>{"uptime 500 -> 3", "uptime 3 -> 0"}));
  EXPECT_EQ(state_->Get(), "OK");
}

TEST_F(GetStatusTest, NamesLastUntilAReplyFails) {
  run({"uptime_in_seconds:1\r\n", "uptime_in_seconds:2\r\n", "", "uptime_in_seconds:3\r\n"});
  const std::vector<telemetry::Sample> got = testing::Drain(samples_);
  ASSERT_EQ(got.size(), 3u);
  const auto uptimeName = [](const telemetry::Sample& s) {
    return s.Find("redis.status.uptime_in_seconds")->Name;
  };
  ASSERT_TRUE(std::all_of(got.begin(), got.end(), [](const telemetry::Sample& s) {
    return s.Has("redis.status.uptime_in_seconds");
  }));
  EXPECT_TRUE(uptimeName(got[1]).SameAs(uptimeName(got[0])));
  // The failed INFO may have been the connection's end: the names are made afresh.
  EXPECT_FALSE(uptimeName(got[2]).SameAs(uptimeName(got[1])));
  EXPECT_EQ(uptimeName(got[2]), uptimeName(got[1]));
}

TEST_F(GetStatusTest, FullEventQueueMarksTickNotOk) {
  while (events_.Offer(api_client::Event{})) {
  }
  run({"uptime_in_seconds:500\r\n", "uptime_in_seconds:1\r\n"});
  EXPECT_EQ(state_->Get(), "Error");
}

TEST_F(GetStatusTest, DisabledCollectorReturnsAtOnce) {
  run({"uptime_in_seconds:1\r\n"}, 0);
  EXPECT_EQ(samples_.Len(), 0u);
}

TEST(GetStatusRedisTest, ReadsARealServer) {
  testing::RedisServer server;
  testing::CollectorRig rig(server.Address());
  auto state = checkin::Start("getStatus-redis-test");
  std::thread collector([&] {
    testing::OnOwnLoop([&](loop::Loop& l, loop::BlockingPool& p) {
      return getStatus(l, p, rig.samples, rig.events, rig.faults, rig.ticks, rig.pool, *state,
                       InfoOptions{.host = 3});
    });
  });
  const auto now = std::chrono::system_clock::now();
  rig.ticks.Send(now);
  rig.ticks.Send(now + 1s);
  rig.ticks.Close();
  collector.join();
  ASSERT_EQ(rig.samples.Len(), 2u);
  rig.samples.Recv();
  const telemetry::Sample second = *rig.samples.Recv();
  for (const char* name :
       {"redis.status.uptime_in_seconds", "redis.status.connected_clients",
        "redis.status.used_memory", "redis.status.total_commands_processed",
        "redis.status.rdb_secs_since_last_save", "redis.status.orvasta_faults"}) {
    EXPECT_TRUE(second.Has(name)) << name;
  }
  // The per-command statistics come with every reply: the first tick's INFO shows here.
  EXPECT_GE(second.Get("redis.status.com_info.tput").Value, 1);
  EXPECT_FALSE(second.Has("redis.status.rdb_last_save_time"));
  EXPECT_EQ(rig.events.Len(), 0u);
}

// The agent's collector reads once as it starts, stamped with the current second, without
// waiting for a tick; the ticks follow.
TEST(GetStatusRedisTest, FirstSampleComesAtTheStart) {
  testing::RedisServer server;
  testing::CollectorRig rig(server.Address());
  auto state = checkin::Start("getStatus-first-test");
  clock::FakeClock clk(clock::TimePoint(std::chrono::milliseconds(1'700'000'000'700)));
  std::thread collector([&] {
    testing::OnOwnLoop([&](loop::Loop& l, loop::BlockingPool& p) {
      return getStatus(l, p, rig.samples, rig.events, rig.faults, rig.ticks, rig.pool, *state,
                       InfoOptions{.host = 3, .clk = &clk, .readAtStart = true});
    });
  });
  const std::optional<telemetry::Sample> first = rig.samples.Recv();  // no tick was sent
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Timestamp.Seconds(), 1'700'000'000u);
  EXPECT_TRUE(first->Has("redis.status.uptime_in_seconds"));
  rig.ticks.Send(clock::TimePoint(std::chrono::seconds(1'700'000'001)));
  rig.ticks.Close();
  collector.join();
  ASSERT_EQ(rig.samples.Len(), 1u);
  EXPECT_EQ(rig.samples.Recv()->Timestamp.Seconds(), 1'700'000'001u);
}

// The per-command points of a real server are the server's own figures, and each tick costs
// one INFO, no more.
TEST(GetStatusRedisTest, CommandStatisticsAreTheServersOwn) {
  testing::RedisServer server;
  for (int i = 0; i < 3; ++i) {
    server.Cli({"SET", "k" + std::to_string(i), "v"});
  }
  server.Cli({"GET", "k0"});
  server.Cli({"GET", "k1"});
  testing::CollectorRig rig(server.Address());
  auto state = checkin::Start("getStatus-commandstats-test");
  std::thread collector([&] {
    testing::OnOwnLoop([&](loop::Loop& l, loop::BlockingPool& p) {
      return getStatus(l, p, rig.samples, rig.events, rig.faults, rig.ticks, rig.pool, *state,
                       InfoOptions{.host = 3});
    });
  });
  const auto now = std::chrono::system_clock::now();
  for (int i = 0; i < 3; ++i) {
    rig.ticks.Send(now + std::chrono::seconds(i));
  }
  rig.ticks.Close();
  collector.join();
  ASSERT_EQ(rig.samples.Len(), 3u);
  rig.samples.Recv();
  rig.samples.Recv();
  const telemetry::Sample last = *rig.samples.Recv();

  // The server's own figures, read after the collector has finished.
  std::map<std::string, std::pair<double, double>> stats;  // command -> calls, usec
  const std::string report = server.Cli({"INFO", "commandstats"});
  std::istringstream lines(report);
  for (std::string line; std::getline(lines, line);) {
    long long calls = 0;
    long long usec = 0;
    char command[64] = {};
    if (std::sscanf(line.c_str(), "cmdstat_%63[^:]:calls=%lld,usec=%lld", command, &calls, &usec) ==
        3) {
      stats[command] = {static_cast<double>(calls), static_cast<double>(usec)};
    }
  }
  ASSERT_TRUE(stats.contains("set")) << report;
  EXPECT_EQ(stats["set"].first, 3);
  for (const std::string command : {"set", "get"}) {
    SCOPED_TRACE(command);
    EXPECT_EQ(last.Get("redis.status.com_" + command + ".tput"),
              (Specimen{"redis.status.com_" + command + ".tput", stats[command].first, 'd'}));
    EXPECT_EQ(last.Get("redis.status.com_" + command + ".time_us"),
              (Specimen{"redis.status.com_" + command + ".time_us", stats[command].second, 'd'}));
  }
  // Three ticks, three INFO calls; the last tick's reply was made before its own call counted.
  EXPECT_EQ(stats["info"].first, 3);
  EXPECT_EQ(last.Get("redis.status.com_info.tput").Value, 2);
}

// The collector logs in as a user that may not run INFO, until the test grants it between two
// ticks.
TEST(GetStatusRedisTest, ARefusalIsReportedOnceAndAGrantSeenAtTheNextTick) {
  testing::RedisServer server({"--user", "mon", "on", ">pw", "-@all", "+ping", "+auth"});
  constexpr int kRefusedTicks = 5;
  auto state = checkin::Start("getStatus-refused-test");
  std::string stateWhileRefused;
  int borrows = 0;
  // The borrow test runs on the collector's task before each tick's INFO but the first (whose
  // connection is new), so the grant comes after the refused ticks and before the next one.
  // The pool's clock stands still: its idle connection is never too old to lend.
  clock::FakeClock poolClock;
  redis::Pool pool(
      testing::DialAs(server.Address(), "mon", "pw"),
      [&](loop::Loop&, redis::Conn&, clock::TimePoint) -> loop::Task<std::optional<Error>> {
        if (++borrows == kRefusedTicks) {
          stateWhileRefused = state->Get();
          server.Cli({"ACL", "SETUSER", "mon", "+info"});
        }
        co_return std::nullopt;
      },
      redis::PoolOptions{}, poolClock);
  chans::Chan<telemetry::Sample> samples(400);
  chans::Chan<api_client::Event> events(40);
  chans::Chan<api_client::Event> faults(0);
  chans::Chan<common::polytick::Tick> ticks(0);
  log::testing::ScopedRecording rec;
  std::thread collector([&] {
    testing::OnOwnLoop([&](loop::Loop& l, loop::BlockingPool& p) {
      return getStatus(l, p, samples, events, faults, ticks, pool, *state, InfoOptions{.host = 3});
    });
  });
  const auto now = std::chrono::system_clock::now();
  for (int i = 0; i < kRefusedTicks + 3; ++i) {
    ticks.Send(now + std::chrono::seconds(i));
  }
  ticks.Close();
  collector.join();
  EXPECT_EQ(samples.Len(), 3u);
  // The server's words for the refusal differ between versions; the agent passes them on.
  const std::string refusal = testing::NoPermText(server, "mon", "pw", "info");
  EXPECT_EQ(
      log::testing::TaggedLines(rec),
      (std::vector<std::string>{"[WARN] Redis user may not read the server's INFO report (" +
                                    refusal + "); grant it with the ACL rule +info",
                                "[INFO] Redis user may read the server's INFO report again"}));
  // One INFO a tick, refused ones included: a refusal is no reason to try the other form.
  const std::string stats = server.Cli({"INFO", "commandstats"});
  EXPECT_THAT(stats, ::testing::HasSubstr("cmdstat_info:calls=3,"));
  EXPECT_THAT(stats, ::testing::HasSubstr(",rejected_calls=" + std::to_string(kRefusedTicks) +
                                          ",failed_calls=0"));
  EXPECT_EQ(stateWhileRefused, "Error");
  EXPECT_EQ(state->Get(), "OK");
}

// A connection to a server of a given major version: it answers INFO as such a server does
// (several sections only from 7.0 on), refuses the first INFO calls for want of a permission
// when told to, and records every INFO it is asked.
class VersionedConn : public testing::AnsweringConn {
 public:
  VersionedConn(int major, int refusals, std::vector<std::string>* asked)
      : major_(major), refusals_(refusals), asked_(asked) {}
  Result<redis::Reply> Answer(const std::vector<std::string>& words) override {
    std::string call = words[0];
    for (size_t i = 1; i < words.size(); ++i) {
      call.append(" ").append(words[i]);
    }
    asked_->push_back(call);
    if (refusals_ > 0) {
      --refusals_;
      return Fail(Error("NOPERM this user has no permissions to run the 'info' command",
                        ErrorKind::kServerReply));
    }
    if (words.size() > 2 && major_ < 7) {
      return Fail(Error("ERR syntax error", ErrorKind::kServerReply));
    }
    return redis::Reply{redis::Reply::Type::kString,
                        "# Server\r\nredis_version:" + std::to_string(major_) +
                            ".2.5\r\n# Commandstats\r\ncmdstat_get:calls=2,usec=15\r\n",
                        0,
                        {}};
  }
  std::optional<Error> Err() const override { return std::nullopt; }
  std::optional<Error> CheckQuiet() override { return std::nullopt; }

 private:
  int major_;
  int refusals_;
  std::vector<std::string>* asked_;
};

// The form of INFO is settled on the first tick of a connection: servers from 7.0 on are
// asked for the default sections and the command statistics, older ones (which answer that
// with an error) for all sections. Either way every sample has the per-command points. A
// refusal for want of a permission costs its tick and settles nothing.
TEST(GetStatusInfoFormTest, SettledOncePerConnection) {
  struct Case {
    int major;
    int refusals;
    std::vector<std::string> asked;
  };
  const std::string sections = "INFO default commandstats";
  const Case cases[] = {
      {7, 0, {sections, sections, sections}},
      {6, 0, {sections, "INFO all", "INFO all", "INFO all"}},
      {3, 0, {sections, "INFO all", "INFO all", "INFO all"}},
      {7, 2, {sections, sections, sections, sections, sections}},
      {6, 2, {sections, sections, sections, "INFO all", "INFO all", "INFO all"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.major << " refusing " << c.refusals);
    std::vector<std::string> asked;
    redis::Pool pool(testing::DialMade([&]() -> Result<std::unique_ptr<redis::Conn>> {
                       return std::unique_ptr<redis::Conn>(
                           std::make_unique<VersionedConn>(c.major, c.refusals, &asked));
                     }),
                     nullptr);
    chans::Chan<telemetry::Sample> samples(400);
    chans::Chan<api_client::Event> events(40);
    chans::Chan<api_client::Event> faults(0);
    chans::Chan<common::polytick::Tick> ticks(0);
    auto state = checkin::Start("getStatus-form-test");
    std::thread collector([&] {
      testing::OnOwnLoop([&](loop::Loop& l, loop::BlockingPool& p) {
        return getStatus(l, p, samples, events, faults, ticks, pool, *state, InfoOptions{});
      });
    });
    for (int i = 0; i < c.refusals + 3; ++i) {
      ticks.Send(common::polytick::Tick(std::chrono::seconds(1000 + i)));
    }
    ticks.Close();
    collector.join();
    EXPECT_EQ(asked, c.asked);
    ASSERT_EQ(samples.Len(), 3u);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(samples.Recv()->Get("redis.status.com_get.tput").Value, 2);
    }
    EXPECT_EQ(state->Get(), "OK");
  }
}

}  // namespace
}  // namespace qz::redis_metrics
