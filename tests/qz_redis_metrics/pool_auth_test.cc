// A pool whose server changes its password: the pace of the fetches, what counts as a refusal,
// and the switch to the new password against a real redis-server, restarted or reconfigured.

#include "qz_redis_metrics/pool_auth.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "connect_testing.h"
#include "core/loop/chan.h"
#include "log/recording_destination.h"
#include "qz_redis_metrics/connect.h"
#include "support/redis_server.h"

namespace qz::redis_metrics {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kOld = "pw-old-5e1d";
constexpr const char* kNew = "pw-new-a27c";

const Error kWrongPass("WRONGPASS invalid username-password pair or user is disabled.",
                       ErrorKind::kServerReply);
const Error kNoPasswordSet(
    "ERR AUTH <password> called without any password configured for the default user. Are you "
    "sure your configuration is correct?",
    ErrorKind::kServerReply);

// The service's stored credentials as the pool fetches them: a password or none, and how
// often it was asked.
class StoredPassword {
 public:
  void Set(std::optional<std::string> pass) {
    std::lock_guard<std::mutex> lock(mu_);
    pass_ = std::move(pass);
  }
  int Calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }
  PasswordFetch Fetch() {
    return [this] {
      std::lock_guard<std::mutex> lock(mu_);
      ++calls_;
      return pass_;
    };
  }

 private:
  std::mutex mu_;
  std::optional<std::string> pass_;  // guarded by mu_
  int calls_ = 0;                    // guarded by mu_
};

using test_util::lanes;
using test_util::letTheLoopLook;
using test_util::testLoop;

// The password for a new connection, as a dial on the test loop asks for it.
std::string password(PoolAuth& auth) { return testLoop().Run(auth.Password(testLoop().Loop())); }

std::vector<std::string> linesWith(log::testing::ScopedRecording& rec, std::string_view text) {
  std::vector<std::string> out;
  for (const std::string& line : log::testing::TaggedLines(rec)) {
    if (line.find(text) != std::string::npos) {
      out.push_back(line);
    }
  }
  return out;
}

void expectNoPasswords(log::testing::ScopedRecording& rec) {
  for (const std::string& line : rec.Lines()) {
    EXPECT_THAT(line, Not(HasSubstr(kOld)));
    EXPECT_THAT(line, Not(HasSubstr(kNew)));
  }
}

TEST(IsAuthErrorTest, OnlyTheServerRefusingCredentials) {
  struct Case {
    Error error;
    bool want;
  };
  const Case cases[] = {
      {Error("NOAUTH Authentication required.", ErrorKind::kServerReply), true},
      {kWrongPass, true},
      {Error("ERR invalid password", ErrorKind::kServerReply), true},
      {Error("ERR invalid username-password pair", ErrorKind::kServerReply), true},
      // A server whose password was removed refuses a password all the same.
      {kNoPasswordSet, true},
      {Error("ERR Client sent AUTH, but no password is set", ErrorKind::kServerReply), true},
      {Error("ERR unknown command 'CONFIG'", ErrorKind::kServerReply), false},
      {Error("LOADING Redis is loading the dataset in memory", ErrorKind::kServerReply), false},
      // The same words from anywhere but the server's error reply are no refusal.
      {Error("WRONGPASS", ErrorKind::kNetwork), false},
      {Error("read tcp 127.0.0.1:6379: i/o timeout", ErrorKind::kTimeout), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error.Message());
    EXPECT_EQ(IsAuthError(c.error), c.want);
  }
}

TEST(PoolAuthTest, FetchesArePacedWhileRefusedAndStopOnceIn) {
  log::testing::ScopedRecording rec(4);
  clock::FakeClock clk;
  StoredPassword stored;
  stored.Set(kOld);
  PoolAuth auth(kOld, stored.Fetch(), &testLoop().Http(), clk);

  // Refusals before Arm belong to connection discovery.
  auth.Observe(kWrongPass);
  clk.Advance(10s);
  EXPECT_EQ(password(auth), kOld);
  EXPECT_EQ(stored.Calls(), 0);
  auth.Arm();
  // Errors other than a refusal change nothing.
  auth.Observe(Error("ERR unknown command", ErrorKind::kServerReply));
  auth.Observe(Error("EOF", ErrorKind::kNetwork));
  clk.Advance(10s);
  EXPECT_EQ(password(auth), kOld);
  EXPECT_EQ(stored.Calls(), 0);

  const clock::TimePoint refused = clk.Now();
  auth.Observe(kWrongPass);
  auth.Observe(kWrongPass);  // the same episode
  // Seconds after the first refusal at which a dial asks for the password, and how many
  // fetches have run by then: 2, 4, 8, 16, 30, then 60 s apart.
  struct Step {
    int second;
    int fetches;
  };
  const Step steps[] = {{1, 0},  {2, 1},  {5, 1},  {6, 2},   {13, 2},  {14, 3},  {29, 3},
                        {30, 4}, {59, 4}, {60, 5}, {119, 5}, {120, 6}, {179, 6}, {180, 7}};
  for (const Step& s : steps) {
    SCOPED_TRACE(s.second);
    clk.Set(refused + std::chrono::seconds(s.second));
    EXPECT_EQ(password(auth), kOld);
    EXPECT_EQ(stored.Calls(), s.fetches);
  }
  EXPECT_EQ(auth.Fetches(), 7u);

  // A connection got in: no more fetches, and the next refusal is a new episode with its own
  // warning and the short delay again.
  auth.Authenticated();
  clk.Advance(1000s);
  EXPECT_EQ(password(auth), kOld);
  EXPECT_EQ(stored.Calls(), 7);
  auth.Observe(kWrongPass);
  clk.Advance(2s);
  password(auth);
  EXPECT_EQ(stored.Calls(), 8);

  const auto warnings = linesWith(rec, "Redis refuses the agent's credentials");
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0],
            "[WARN] Redis refuses the agent's credentials: WRONGPASS invalid username-password "
            "pair or user is disabled.; fetching them from the API again");
  expectNoPasswords(rec);
}

TEST(PoolAuthTest, SwitchesOnlyToAnotherStoredPassword) {
  log::testing::ScopedRecording rec(4);
  clock::FakeClock clk;
  StoredPassword stored;
  PoolAuth auth(kOld, stored.Fetch(), &testLoop().Http(), clk);
  auth.Arm();
  auth.Observe(kWrongPass);
  // What the service holds at each fetch, and the password new connections get afterwards.
  struct Step {
    std::optional<std::string> stored;
    std::string want;
  };
  const Step steps[] = {{std::nullopt, kOld}, {"", kOld}, {kOld, kOld}, {kNew, kNew}};
  int calls = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.stored.value_or("<none>"));
    stored.Set(s.stored);
    clk.Advance(60s);
    EXPECT_EQ(password(auth), s.want);
    EXPECT_EQ(stored.Calls(), ++calls);
  }
  EXPECT_EQ(
      linesWith(rec, "[INFO] The API holds a new Redis password; new connections use it").size(),
      1u);
  // Refused again after the switch: the next fetch comes after the shortest delay.
  clk.Advance(1s);
  password(auth);
  EXPECT_EQ(stored.Calls(), calls);
  clk.Advance(1s);
  password(auth);
  EXPECT_EQ(stored.Calls(), calls + 1);
  expectNoPasswords(rec);
}

// The server says it has no password: after the due fetch, another stored password is tried
// first; when the service holds nothing else (the old password, none, or no answer), new
// connections go without a password.
TEST(PoolAuthTest, ServerWithoutPasswordFallsBackToNone) {
  struct Case {
    std::string name;
    std::optional<std::string> stored;
  };
  const Case cases[] = {{"old password stored", kOld},
                        {"empty password stored", ""},
                        {"no credentials", std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log::testing::ScopedRecording rec(4);
    clock::FakeClock clk;
    StoredPassword stored;
    stored.Set(c.stored);
    PoolAuth auth(kOld, stored.Fetch(), &testLoop().Http(), clk);
    auth.Arm();
    auth.Observe(kNoPasswordSet);
    clk.Advance(1s);
    EXPECT_EQ(password(auth), kOld);
    clk.Advance(1s);
    EXPECT_EQ(password(auth), "");
    EXPECT_EQ(stored.Calls(), 1);
    auth.Authenticated();
    clk.Advance(600s);
    EXPECT_EQ(password(auth), "");
    EXPECT_EQ(stored.Calls(), 1);
    EXPECT_EQ(
        linesWith(rec, "[WARN]"),
        std::vector<std::string>{"[WARN] Redis refuses the agent's credentials: " +
                                 kNoPasswordSet.Message() + "; fetching them from the API again"});
    EXPECT_EQ(linesWith(rec,
                        "[INFO] Redis has no password configured; new connections go "
                        "without one")
                  .size(),
              1u);
    expectNoPasswords(rec);
  }
}

TEST(PoolAuthTest, ServerWithoutPasswordTriesAnotherStoredOneFirst) {
  clock::FakeClock clk;
  StoredPassword stored;
  stored.Set(kNew);
  PoolAuth auth(kOld, stored.Fetch(), &testLoop().Http(), clk);
  auth.Arm();
  auth.Observe(kWrongPass);
  // The server came back without a password while the old one was being refused: the latest
  // answer counts.
  auth.Observe(kNoPasswordSet);
  clk.Advance(2s);
  EXPECT_EQ(password(auth), kNew);
  auth.Observe(kNoPasswordSet);
  clk.Advance(2s);
  EXPECT_EQ(password(auth), "");
  EXPECT_EQ(stored.Calls(), 2);
  // A WRONGPASS episode never falls back to no password.
  PoolAuth other(kOld, stored.Fetch(), &testLoop().Http(), clk);
  other.Arm();
  other.Observe(kNoPasswordSet);
  other.Observe(kWrongPass);
  stored.Set(kOld);
  clk.Advance(2s);
  EXPECT_EQ(password(other), kOld);
}

TEST(PoolAuthTest, WithoutFetchingARefusalIsOnlyReported) {
  log::testing::ScopedRecording rec(4);
  clock::FakeClock clk;
  PoolAuth auth(kOld, nullptr, &testLoop().Http(), clk);
  auth.Arm();
  auth.Observe(Error("NOAUTH Authentication required.", ErrorKind::kServerReply));
  clk.Advance(600s);
  EXPECT_EQ(password(auth), kOld);
  EXPECT_EQ(auth.Fetches(), 0u);
  EXPECT_EQ(linesWith(rec, "[WARN]"),
            std::vector<std::string>{
                "[WARN] Redis refuses the agent's credentials: NOAUTH Authentication required."});
}

TEST(PoolAuthTest, OneFetchAtATimeAndOtherDialsDoNotWaitForIt) {
  clock::FakeClock clk;
  chans::Signal entered;
  chans::Signal release;
  std::atomic<int> calls{0};
  PoolAuth auth(
      kOld,
      [&]() -> std::optional<std::string> {
        ++calls;
        entered.Close();
        release.Wait();
        return std::string(kNew);
      },
      &testLoop().Http(), clk);
  auth.Arm();
  auth.Observe(kWrongPass);
  clk.Advance(2s);
  // The first dial's task waits for its fetch on the loop.
  std::optional<std::string> first;
  loop::Loop& l = testLoop().Loop();
  loop::Spawn(l,
              [](loop::Loop& lp, PoolAuth& a, std::optional<std::string>& out) -> loop::Task<void> {
                out = co_await a.Password(lp);
              }(l, auth, first));
  testLoop().Run([](loop::Loop& lp, chans::Signal& fetching) -> loop::Task<void> {
    co_await loop::Closed(lp, fetching);
  }(l, entered));
  // While the first dial fetches, another one goes on with the password it has, and the loop
  // with it.
  EXPECT_EQ(password(auth), kOld);
  EXPECT_EQ(calls.load(), 1);
  EXPECT_FALSE(first.has_value());
  release.Close();
  testLoop().Run([](loop::Loop& lp, std::optional<std::string>& out) -> loop::Task<void> {
    while (!out) {
      co_await loop::Sleep(lp, 1ms);
    }
  }(l, first));
  EXPECT_EQ(first, kNew);
  EXPECT_EQ(password(auth), kNew);
  EXPECT_EQ(calls.load(), 1);
}

// The pool from getDB against a real server.
class PasswordChangeTest : public ::testing::Test {
 protected:
  common::Endpoint at(const testing::RedisServer& server, std::string pass) {
    return {{"host", "127.0.0.1"}, {"port", std::to_string(server.Port())}, {"pass", pass}};
  }
  // PING through a borrowed connection: "PONG" or the error's text.
  static std::string ping(redis::Pool& pool) {
    auto conn = testLoop().Run(pool.Get(testLoop().Loop(), testLoop().Local()));
    auto reply = redis::String(testLoop().Run(conn->Do(testLoop().Loop(), "PING")));
    return reply ? *reply : reply.error().Message();
  }

  Result<std::shared_ptr<redis::Pool>> getDBAt(common::Endpoint e, PasswordFetch fetch,
                                               clock::Clock& clk) {
    return testLoop().Run(getDB(lanes(), std::move(e), std::move(fetch), clk));
  }

  log::testing::ScopedRecording rec_{4};
  clock::FakeClock clk_;
  StoredPassword stored_;
};

TEST_F(PasswordChangeTest, RestartWithANewPasswordRecoversOnceTheServiceHasIt) {
  testing::RedisServer server({"--requirepass", kOld});
  stored_.Set(kOld);
  auto pool = getDBAt(at(server, kOld), stored_.Fetch(), clk_);
  ASSERT_TRUE(pool.has_value()) << pool.error().Message();
  EXPECT_EQ(ping(**pool), "PONG");

  server.Kill();
  server.SetExtraArgs({"--requirepass", kNew});
  server.Start();
  letTheLoopLook();
  EXPECT_THAT(ping(**pool), HasSubstr("WRONGPASS"));
  EXPECT_EQ(stored_.Calls(), 0);
  clk_.Advance(2s);
  EXPECT_THAT(ping(**pool), HasSubstr("WRONGPASS"));  // the service still has the old one
  EXPECT_EQ(stored_.Calls(), 1);

  stored_.Set(kNew);
  clk_.Advance(3s);
  EXPECT_THAT(ping(**pool), HasSubstr("WRONGPASS"));  // not asked again before 4 s
  EXPECT_EQ(stored_.Calls(), 1);
  clk_.Advance(1s);
  EXPECT_EQ(ping(**pool), "PONG");
  EXPECT_EQ(stored_.Calls(), 2);
  clk_.Advance(600s);
  EXPECT_EQ(ping(**pool), "PONG");
  EXPECT_EQ(stored_.Calls(), 2);

  EXPECT_EQ(linesWith(rec_, "[WARN] Redis refuses the agent's credentials: WRONGPASS").size(), 1u);
  EXPECT_EQ(linesWith(rec_, "The API holds a new Redis password").size(), 1u);
  expectNoPasswords(rec_);
}

TEST_F(PasswordChangeTest, PasswordSetOnARunningServerKeepsOpenConnections) {
  // The service has no credentials: the agent came in with the default endpoint, no password.
  testing::RedisServer server;
  auto pool = getDBAt(at(server, ""), stored_.Fetch(), clk_);
  ASSERT_TRUE(pool.has_value()) << pool.error().Message();
  auto open = testLoop().Run((*pool)->Get(testLoop().Loop(), testLoop().Local()));
  ASSERT_EQ(redis::String(testLoop().Run(open->Do(testLoop().Loop(), "PING"))), "PONG");

  server.Cli({"CONFIG", "SET", "requirepass", kNew});
  // A new connection is refused at its first command.
  EXPECT_THAT(ping(**pool), HasSubstr("NOAUTH"));
  clk_.Advance(2s);
  EXPECT_THAT(ping(**pool), HasSubstr("NOAUTH"));  // still none stored: nothing to switch to
  EXPECT_EQ(stored_.Calls(), 1);

  stored_.Set(kNew);
  clk_.Advance(4s);
  EXPECT_EQ(ping(**pool), "PONG");
  EXPECT_EQ(stored_.Calls(), 2);
  // The connection that was open all along still works.
  EXPECT_EQ(redis::String(testLoop().Run(open->Do(testLoop().Loop(), "PING"))), "PONG");
  EXPECT_EQ(linesWith(rec_, "[WARN] Redis refuses the agent's credentials: NOAUTH").size(), 1u);
  expectNoPasswords(rec_);
}

// The server restarts without a password while the service still holds the old one: the pool
// goes on without a password after the first due fetch.
TEST_F(PasswordChangeTest, PasswordRemovedFromTheServerFallsBackToNone) {
  testing::RedisServer server({"--requirepass", kOld});
  stored_.Set(kOld);
  auto pool = getDBAt(at(server, kOld), stored_.Fetch(), clk_);
  ASSERT_TRUE(pool.has_value()) << pool.error().Message();
  EXPECT_EQ(ping(**pool), "PONG");

  server.Kill();
  server.SetExtraArgs({});
  server.Start();
  letTheLoopLook();
  EXPECT_THAT(ping(**pool), HasSubstr("called without any password configured"));
  EXPECT_EQ(stored_.Calls(), 0);
  clk_.Advance(2s);
  EXPECT_EQ(ping(**pool), "PONG");
  EXPECT_EQ(stored_.Calls(), 1);
  clk_.Advance(600s);
  EXPECT_EQ(ping(**pool), "PONG");
  EXPECT_EQ(stored_.Calls(), 1);

  EXPECT_EQ(linesWith(rec_, "[WARN] Redis refuses the agent's credentials: ERR AUTH").size(), 1u);
  EXPECT_EQ(linesWith(rec_, "Redis has no password configured").size(), 1u);
  expectNoPasswords(rec_);
}

TEST_F(PasswordChangeTest, RefusedCandidateDuringDiscoveryFetchesNothing) {
  testing::RedisServer server({"--requirepass", kNew});
  stored_.Set(kNew);
  auto pool = getDBAt(at(server, kOld), stored_.Fetch(), clk_);
  ASSERT_FALSE(pool.has_value());
  EXPECT_THAT(pool.error().Message(), HasSubstr("WRONGPASS"));
  EXPECT_EQ(stored_.Calls(), 0);
  EXPECT_TRUE(linesWith(rec_, "Redis refuses").empty());
}

}  // namespace
}  // namespace qz::redis_metrics
