// The status board: sample accounting, secret scrubbing, the sources read at snapshot time and
// the JSON form the endpoint answers with.
#include "agents/board/board.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "core/clock/clock.h"

namespace qz::board {
namespace {

using ::testing::HasSubstr;

// All steps run on one board, so each expectation builds on the steps before it. Second 100
// collects 1 + 120 = 121 points; the first sample of second 101 starts again at 118 although it
// was dropped; the late 5 points for second 100 leave 118 in place.
TEST(BoardTest, CountsSamplesAndKeepsTheNewestSecond) {
  struct Step {
    uint32_t second;
    uint64_t points;
    bool delivered;
    uint32_t wantTime;
    uint64_t wantPoints;
  };
  // The monitor's sample and the status sample of one second add up; a late sample of an
  // earlier second is counted but does not move the newest second back.
  const Step steps[] = {
      {100, 1, true, 100, 1},   {100, 120, true, 100, 121}, {101, 118, false, 101, 118},
      {100, 5, true, 101, 118}, {102, 0, true, 102, 0},
  };
  Board board;
  uint64_t sent = 0;
  uint64_t dropped = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(::testing::Message() << s.second << "/" << s.points);
    board.RecordSample(ts::Ts(s.second), s.points, s.delivered);
    // Exactly one tally grows per step, late samples included, so the run ends with 4 sent and 1
    // dropped.
    ++(s.delivered ? sent : dropped);
    const Snapshot snap = board.Snap();
    // Stops the test here when there is no sample time, because the next line dereferences the
    // optional.
    ASSERT_TRUE(snap.lastSampleTime);
    EXPECT_EQ(snap.lastSampleTime->Seconds(), s.wantTime);
    EXPECT_EQ(snap.lastSamplePoints, s.wantPoints);
    EXPECT_EQ(snap.samplesSent, sent);
    EXPECT_EQ(snap.samplesDropped, dropped);
  }
}

TEST(BoardTest, ScrubsEverySecretFromApiErrors) {
  struct Case {
    std::string_view name, text, want;
    std::vector<std::string> secrets;
  };
  // The mask is four asterisks whatever the secret's length, so "toktok" becomes two masks in a
  // row. With nested secrets the longer one has to win: masking "token" first would leave
  // "secret-****". The last case shows that inserted masks are not scanned again, as "****" itself
  // contains "**" twice.
  const Case cases[] = {
      {"none", "plain error", "plain error", {"tok"}},
      {"repeated", "tok and tok", "**** and ****", {"tok"}},
      {"adjacent", "toktok", "********", {"tok"}},
      {"empty secret ignored", "text", "text", {""}},
      {"one inside another", "secret-token", "****", {"secret-token", "token"}},
      {"mask-like secret", "a**b", "a****b", {"**"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ScrubSecrets(c.text, c.secrets), c.want);
  }
}

TEST(BoardTest, SecretAddedLaterIsScrubbedFromTheStoredError) {
  clock::FakeClock clk;
  Board board(clk);
  board.RecordApiError("POST /events: refused for pw-123");
  board.AddSecret("pw-123");
  board.AddSecret("token");
  // An empty string matches at every position of a text, so registering one must have no effect on
  // the masking.
  board.AddSecret("");
  board.RecordApiError("GET /ping: token rejected; pw-123 too");
  const Snapshot snap = board.Snap();
  ASSERT_TRUE(snap.lastApiError);
  EXPECT_EQ(*snap.lastApiError, "GET /ping: **** rejected; **** too");
  const auto j = ToJson(snap);
  // The clock is never advanced here, so the error carries the fake clock's starting time.
  EXPECT_EQ(j["last_api_error"]["time"], 1'700'000'000);
}

// A failed connection round is shown with its time; a secret registered afterwards (the
// password of the endpoint that is tried next) is scrubbed from the stored text as well.
TEST(BoardTest, ConnectErrorIsKeptWithItsTimeAndScrubbed) {
  clock::FakeClock clk;
  Board board(clk);
  EXPECT_TRUE(ToJson(board.Snap())["last_connect_error"].is_null());
  board.AddSecret("pw-1");
  board.RecordConnectError(":****@db:6380/ with redis.Error: WRONGPASS pw-1");
  clk.Advance(std::chrono::seconds(4));
  // The newer error replaces the older one, text and time together. At this point only pw-1 is
  // registered, so pw-2 goes into the board unmasked.
  board.RecordConnectError(":****@db:6380/ with redis.Error: ERR pw-2 pw-1");
  // Registering a secret has to rewrite text that is already stored; otherwise the snapshot below
  // would still show pw-2.
  board.AddSecret("pw-2");
  const Snapshot snap = board.Snap();
  ASSERT_TRUE(snap.lastConnectError);
  EXPECT_EQ(*snap.lastConnectError, ":****@db:6380/ with redis.Error: ERR **** ****");
  const auto j = ToJson(snap);
  EXPECT_EQ(j["last_connect_error"]["text"], ":****@db:6380/ with redis.Error: ERR **** ****");
  EXPECT_EQ(j["last_connect_error"]["time"], 1'700'000'004);
  // The endpoint, once connected, stands beside the last error: the board shows both.
  board.SetRedisEndpoint(":****@db:6380/");
  EXPECT_EQ(ToJson(board.Snap())["redis_endpoint"], ":****@db:6380/");
  EXPECT_FALSE(ToJson(board.Snap())["last_connect_error"].is_null());
}

// An error from before the connection that now works is marked as past; a later one is not.
TEST(BoardTest, ConnectErrorIsPastOnceALaterConnectionWorked) {
  clock::FakeClock clk;
  Board board(clk);
  board.RecordConnectError(":****@db:6380/ with redis.Error: LOADING");
  EXPECT_EQ(ToJson(board.Snap())["last_connect_error"]["past"], false);
  // Moving the clock between the calls gives the error and the connection different times, so the
  // expected order does not hang on a tie: error at +0 s, connection at +3 s, next error at +6 s.
  clk.Advance(std::chrono::seconds(3));
  board.SetRedisEndpoint(":****@db:6380/");
  EXPECT_EQ(ToJson(board.Snap())["last_connect_error"]["past"], true);
  clk.Advance(std::chrono::seconds(3));
  board.RecordConnectError(":****@db:6380/ with redis.Error: LOADING");
  EXPECT_EQ(ToJson(board.Snap())["last_connect_error"]["past"], false);
}

// What the agent waits for, step by step, until Redis is connected; secrets stay out.
TEST(BoardTest, WaitingForSaysWhatTheAgentWaitsFor) {
  // One board is taken through the startup phases in order, and each expectation depends on what
  // the earlier calls left behind. A connect error takes precedence over the API wait and its
  // error, local credentials change the wording but keep that connect error, and a connected
  // endpoint ends the waiting.
  Board board;
  board.AddSecret("tok-1");
  EXPECT_EQ(board.Snap().waitingFor, "waiting for credentials from the service API");
  // The caller passes only the object of the wait; the board puts "waiting for " in front and,
  // once there is an API error, adds it after a colon.
  board.SetStartupWait("the configuration stored at the service API");
  EXPECT_EQ(board.Snap().waitingFor, "waiting for the configuration stored at the service API");
  board.RecordApiError("GET /config: timeout (token tok-1)");
  EXPECT_EQ(board.Snap().waitingFor,
            "waiting for the configuration stored at the service API: GET /config: timeout "
            "(token ****)");
  // Clearing the wait brings back the default text about credentials, but the recorded API error
  // stays attached to it.
  board.SetStartupWait(std::nullopt);
  EXPECT_EQ(board.Snap().waitingFor,
            "waiting for credentials from the service API: GET /config: timeout (token ****)");
  board.RecordConnectError(":****@db:6380/ with redis.Error: WRONGPASS");
  EXPECT_EQ(board.Snap().waitingFor,
            "waiting for Redis to answer: :****@db:6380/ with redis.Error: WRONGPASS");
  board.SetLocalCredentials("/run/credentials/qz-redis-metrics.service/qz-redis-metrics");
  EXPECT_EQ(board.Snap().waitingFor,
            "connecting to Redis with the credentials given on the host in "
            "/run/credentials/qz-redis-metrics.service/qz-redis-metrics: :****@db:6380/ with "
            "redis.Error: WRONGPASS");
  board.SetRedisEndpoint(":****@db:6380/");
  EXPECT_FALSE(board.Snap().waitingFor);
  EXPECT_TRUE(ToJson(board.Snap())["waiting_for"].is_null());
}

// A state change of the server is kept with its time, scrubbed; the key comes only with it.
TEST(BoardTest, StateChangeOnlyOnceRecorded) {
  clock::FakeClock clk;
  Board board(clk);
  // The key is missing altogether before the first change, unlike last_connect_error, which is
  // present with a null value.
  EXPECT_FALSE(ToJson(board.Snap()).contains("last_state_change"));
  board.RecordStateChange("Database Role Change: role slave -> master s3cret");
  clk.Advance(std::chrono::seconds(3));
  board.RecordStateChange("Database Replication Link: master_link_status up -> down s3cret");
  // Registered after both changes were stored, so the masked text below shows that AddSecret also
  // reaches the stored state change.
  board.AddSecret("s3cret");
  const auto j = ToJson(board.Snap());
  // The JSON object is const, and nlohmann's const operator[] needs an existing key, so the test
  // must stop here if the key is absent.
  ASSERT_TRUE(j.contains("last_state_change"));
  EXPECT_EQ(j["last_state_change"]["text"],
            "Database Replication Link: master_link_status up -> down ****");
  EXPECT_EQ(j["last_state_change"]["time"], 1'700'000'003);
  // Looking at the last element is meaningful because the JSON object keeps insertion order rather
  // than sorting its keys.
  EXPECT_EQ(std::prev(j.end()).key(), "last_state_change");
}

// The server's state is kept as the latest reading gave it, its words scrubbed; the key
// comes only with it, after every other.
TEST(BoardTest, ServerStateOnlyOnceRecorded) {
  Board board;
  EXPECT_FALSE(ToJson(board.Snap()).contains("server"));
  board.AddSecret("s3cret");
  // This first reading holds values that must not survive the second: its link "down" has to
  // become null, not linger because the newer reading gives no link.
  board.RecordServerState({.time = ts::Ts(90),
                           .role = "slave",
                           .link = "down",
                           .replicas = {},
                           .persistence = {},
                           .usedMemory = 10,
                           .maxMemory = 0});
  board.RecordStateChange("Database Role Change: role slave -> master");
  board.RecordServerState(
      {.time = ts::Ts(100),
       .role = "master",
       .link = std::nullopt,
       .replicas = {{"slave0", 1500, 0.5, true}, {"slave1", std::nullopt, std::nullopt, false}},
       .persistence = {{"rdb_last_bgsave_status", "ok"}, {"aof_last_write_status", "err s3cret"}},
       .usedMemory = 25,
       .maxMemory = 100});
  const auto j = ToJson(board.Snap());
  ASSERT_TRUE(j.contains("server"));
  // A state change was recorded too, so this also fixes the order of the two optional keys: server
  // follows last_state_change.
  EXPECT_EQ(std::prev(j.end()).key(), "server");
  // Comparing the dumped text pins key order and number format as well as values. Headroom is 100
  // - 25 = 75 and the ratio 25 / 100 = 0.25; the lag figures unknown for slave1 appear as null.
  EXPECT_EQ(j["server"].dump(),
            R"({"time":100,"role":"master","link":null,)"
            R"("replicas":[{"name":"slave0","lag_bytes":1500,"lag_seconds":0.5,"online":true},)"
            R"({"name":"slave1","lag_bytes":null,"lag_seconds":null,"online":false}],)"
            R"("persistence":{"rdb_last_bgsave_status":"ok","aof_last_write_status":"err ****"},)"
            R"("memory":{"used":25,"max":100,"headroom":75,"ratio":0.25}})");
}

// Without a memory limit (or without the figures) there is no headroom nor ratio.
TEST(BoardTest, ServerStateWithoutALimitHasNoHeadroom) {
  struct Case {
    std::optional<double> used, max;
    std::string_view want;
  };
  // A maximum of 0 means no limit, so it must not be used as a divisor. Use above the limit is not
  // clamped: 120 of 100 gives a headroom of -20 and a ratio of 1.2. The inputs are doubles, yet
  // whole numbers must print as 10, not 10.0.
  const Case cases[] = {
      {10, 0, R"({"used":10,"max":0,"headroom":null,"ratio":null})"},
      {10, std::nullopt, R"({"used":10,"max":null,"headroom":null,"ratio":null})"},
      {std::nullopt, 100, R"({"used":null,"max":100,"headroom":null,"ratio":null})"},
      {120, 100, R"({"used":120,"max":100,"headroom":-20,"ratio":1.2})"},
  };
  for (const Case& c : cases) {
    Board board;
    board.RecordServerState({.time = ts::Ts(1),
                             .role = "",
                             .link = std::nullopt,
                             .replicas = {},
                             .persistence = {},
                             .usedMemory = c.used,
                             .maxMemory = c.max});
    const auto j = ToJson(board.Snap());
    EXPECT_EQ(j["server"]["memory"].dump(), c.want);
    // An empty role is reported as null, whereas an empty persistence list stays an empty object.
    EXPECT_TRUE(j["server"]["role"].is_null());
    EXPECT_EQ(j["server"]["persistence"].dump(), "{}");
  }
}

TEST(BoardTest, JsonHasEveryFieldInSnakeCase) {
  Board board;
  // The largest unsigned 64-bit value shows that the host id passes through JSON unchanged; a
  // signed or floating-point conversion on the way would alter it.
  board.SetIdentity("1.7.199", 18446744073709551615ull);
  board.SetRedisEndpoint(":****@db:6380/");
  board.SetTicksMissedSource([] { return int64_t{7}; });
  board.SetTasksSource([] {
    return std::vector<TaskRow>{{"getStatus", "OK", ts::Ts(50), ts::Ts(60)},
                                {"sendEvents", "Started", std::nullopt, ts::Ts(10)}};
  });
  const auto j = ToJson(board.Snap());
  // The order matters here as well as the names. The keys last_state_change and server are absent
  // because neither was recorded on this board.
  const std::vector<std::string> keys = {"version",        "pid",
                                         "uptime_seconds", "host_id",
                                         "redis_endpoint", "last_connect_error",
                                         "waiting_for",    "last_sample",
                                         "samples_sent",   "samples_dropped",
                                         "ticks_missed",   "tasks",
                                         "last_api_error"};
  std::vector<std::string> got;
  for (const auto& [k, v] : j.items()) {
    got.push_back(k);
  }
  EXPECT_EQ(got, keys);
  EXPECT_EQ(j["version"], "1.7.199");
  EXPECT_EQ(j["pid"], ::getpid());
  // This board runs without a fake clock, so only a lower bound can be checked.
  EXPECT_GE(j["uptime_seconds"].get<int64_t>(), 0);
  EXPECT_EQ(j["host_id"].get<uint64_t>(), 18446744073709551615ull);
  EXPECT_EQ(j["redis_endpoint"], ":****@db:6380/");
  EXPECT_TRUE(j["last_connect_error"].is_null());
  EXPECT_TRUE(j["last_sample"].is_null());
  EXPECT_TRUE(j["last_api_error"].is_null());
  EXPECT_EQ(j["ticks_missed"], 7);
  EXPECT_EQ(j["tasks"].dump(),
            R"([{"name":"getStatus","state":"OK","last_ok":50,"updated":60},)"
            R"({"name":"sendEvents","state":"Started","last_ok":null,"updated":10}])");
}

// Uptime is the time that passed since the board was made, in whole seconds; a step of the
// wall clock, either way, does not move it.
TEST(BoardTest, UptimeCountsTheTimeThatPassedNotTheWallClock) {
  // Advance lets time pass, while Step shifts only the wall clock. The steps of -1 h and +2 h
  // therefore leave no trace: 90 s plus 1.5 s is 91.5 s, cut down to 91.
  clock::FakeClock clk;
  Board board(clk);
  EXPECT_EQ(board.Snap().uptimeSeconds, 0);
  clk.Advance(std::chrono::seconds(90));
  clk.Step(-std::chrono::hours(1));
  EXPECT_EQ(ToJson(board.Snap())["uptime_seconds"], 90);
  clk.Step(std::chrono::hours(2));
  clk.Advance(std::chrono::milliseconds(1500));
  EXPECT_EQ(board.Snap().uptimeSeconds, 91);
}

TEST(BoardTest, EndpointIsNullUntilConnected) {
  // No ticks or tasks source is set either, so a snapshot must also work before those callbacks
  // are supplied.
  Board board;
  EXPECT_TRUE(ToJson(board.Snap())["redis_endpoint"].is_null());
}

TEST(BoardTest, WritersAndReadersRunTogether) {
  Board board;
  board.SetTicksMissedSource([] { return int64_t{0}; });
  // The thread uses the board by reference, so it has to be joined before the board goes out of
  // scope.
  std::thread writer([&board] {
    for (uint32_t i = 0; i < 2000; ++i) {
      // Each second receives two samples of 3 points, for example i = 1998 and 1999 for second
      // 999, which gives the final 6 points.
      board.RecordSample(ts::Ts(i / 2), 3, i % 3 != 0);
      // Now and then an error and a new secret are added, so that storing and scrubbing text also
      // overlap with the snapshots.
      if (i % 100 == 0) {
        board.RecordApiError("error " + std::to_string(i));
        board.AddSecret("s" + std::to_string(i));
      }
    }
  });
  uint64_t lastTotal = 0;
  for (int i = 0; i < 500; ++i) {
    const Snapshot s = board.Snap();
    // Both counters come from the same snapshot and only grow, so their sum may stand still
    // between two reads but must not fall.
    EXPECT_GE(s.samplesSent + s.samplesDropped, lastTotal);
    lastTotal = s.samplesSent + s.samplesDropped;
  }
  // The exact totals below hold only once the writer has finished; before that a snapshot may show
  // any part of the 2000 samples.
  writer.join();
  const Snapshot s = board.Snap();
  EXPECT_EQ(s.samplesSent + s.samplesDropped, 2000u);
  EXPECT_EQ(s.lastSampleTime->Seconds(), 999u);
  EXPECT_EQ(s.lastSamplePoints, 6u);
}

}  // namespace
}  // namespace qz::board
