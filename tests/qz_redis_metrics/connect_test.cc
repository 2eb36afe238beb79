// Getting into a real redis-server: the pool factory, the walk over candidate endpoints, and
// the connection rounds with credentials from the fake API.

#include "qz_redis_metrics/connect.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "agents/metricagent/settings.h"
#include "api_client/api_client.h"
#include "connect_testing.h"
#include "log/recording_destination.h"
#include "support/drain.h"
#include "support/fake_api.h"
#include "support/redis_server.h"

namespace qz::redis_metrics {
namespace {

using namespace std::chrono_literals;
using common::Endpoint;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Guarded servers in these tests start with this password, and the log checks search for it as a
// substring, so it must stay a text that no ordinary log line contains.
constexpr const char* kPassword = "s3cret";

// Builds an endpoint with no "user" or "db" entry. An empty `pass` is still stored as an entry,
// which the masking test relies on: its log line shows the entry as present but empty.
Endpoint at(const testing::RedisServer& server, std::string pass = "") {
  return {{"host", "127.0.0.1"}, {"port", std::to_string(server.Port())}, {"pass", pass}};
}

using test_util::lanes;
using test_util::letTheLoopLook;
using test_util::testLoop;

// getDB and tryConnecting, run on the test loop.
Result<std::shared_ptr<redis::Pool>> dbFor(Endpoint e) {
  // getDB only returns a task; running it on the shared loop blocks the test until the probe has
  // succeeded or failed.
  return testLoop().Run(getDB(lanes(), std::move(e)));
}
// The endpoint is passed by reference because tryConnecting may change it: the password test below
// looks at the caller's `e` afterwards and expects its "db" to be emptied.
metricagent::Attempt<redis::Pool> tryNow(Endpoint& e, std::string binding) {
  return testLoop().Run(tryConnecting(lanes(), e, std::move(binding)));
}

// The level tag and message of each recorded line.
std::vector<std::string> tagged(log::testing::ScopedRecording& rec) {
  return log::testing::TaggedLines(rec);
}

// Looks for a plain substring, so a caller can also pass just a piece of a password to catch a
// line that holds a shortened copy.
void expectNoPassword(log::testing::ScopedRecording& rec, std::string_view password) {
  for (const std::string& line : rec.Lines()) {
    EXPECT_THAT(line, Not(HasSubstr(std::string(password))));
  }
}

// Whether something accepts TCP connections on a loopback port (IPv4 or IPv6).
bool listening(int port) {
  // Both families are tried because "localhost" can resolve to either address, so a listener on
  // only one of them would already spoil the tests that need the default port refused. A family
  // the machine cannot open a socket for is skipped.
  for (int family : {AF_INET, AF_INET6}) {
    const int fd = ::socket(family, SOCK_STREAM, 0);
    if (fd < 0) {
      continue;
    }
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_port = htons(static_cast<uint16_t>(port));
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(static_cast<uint16_t>(port));
      a->sin6_addr = in6addr_loopback;
      len = sizeof *a;
    }
    // The result is kept before the descriptor is closed, so the socket is released on success and
    // on failure alike.
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0;
    ::close(fd);
    if (ok) {
      return true;
    }
  }
  return false;
}

// Borrows a connection, sends PING and gives the connection back when it goes out of scope, which
// is why the idle counts can be checked right after a call. A refused login comes out as text
// starting with "error: ", so callers can match the server's error code in it.
std::string pingThrough(redis::Pool& pool) {
  auto conn = testLoop().Run(pool.Get(testLoop().Loop(), testLoop().Local()));
  auto reply = redis::String(testLoop().Run(conn->Do(testLoop().Loop(), "PING")));
  return reply ? *reply : "error: " + reply.error().Message();
}

// The number of clients the server has, the asking redis-cli included.
std::string clients(const testing::RedisServer& server, bool auth) {
  std::vector<std::string> args;
  if (auth) {
    // On a server with a password redis-cli has to log in as well, otherwise INFO itself would be
    // refused.
    args = {"-a", kPassword, "--no-auth-warning"};
  }
  args.insert(args.end(), {"INFO", "clients"});
  const std::string info = server.Cli(args);
  // Cuts one field out of the INFO text: from "connected_clients:1\r\n..." it returns
  // "connected_clients:1". If the field is absent the whole reply is returned, so that a failed
  // comparison shows what the server said.
  const size_t at = info.find("connected_clients:");
  return at == std::string::npos ? info : info.substr(at, info.find('\r', at) - at);
}

TEST(GetDBTest, ProbesWithThePasswordAndClosesARejectedPool) {
  testing::RedisServer open;
  testing::RedisServer guarded({"--requirepass", kPassword});
  const testing::RedisServer* const none = nullptr;
  // A port with no server behind it, picked once so that the expected message and the endpoint
  // dialled name the same number.
  const int closedPort = testing::FreePort();
  struct Case {
    std::string name;
    const testing::RedisServer* server;
    std::string pass;
    // This field also selects the branch of the loop: with no kind the pool must work, with one
    // getDB must fail with exactly that kind.
    std::optional<ErrorKind> errKind;  // none: the pool answers
    std::string errStart;
  };
  const Case cases[] = {
      {"no password needed, none given", &open, "", std::nullopt, ""},
      {"password given to a server without one", &open, kPassword, ErrorKind::kServerReply,
       "ERR AUTH"},
      {"right password", &guarded, kPassword, std::nullopt, ""},
      {"wrong password", &guarded, "wrong", ErrorKind::kServerReply, "WRONGPASS"},
      {"missing password", &guarded, "", ErrorKind::kServerReply, "NOAUTH"},
      {"nothing listening", none, "", ErrorKind::kNetworkRefused,
       "dial tcp 127.0.0.1:" + std::to_string(closedPort) + ": connect: connection refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A case without a server dials the closed port with an endpoint that has no "pass" entry at
    // all.
    const Endpoint e = c.server
                           ? at(*c.server, c.pass)
                           : Endpoint{{"host", "127.0.0.1"}, {"port", std::to_string(closedPort)}};
    auto pool = dbFor(e);
    if (!c.errKind) {
      ASSERT_TRUE(pool) << pool.error().Message();
      // getDB dials and logs in once before it hands out the pool, and that connection is kept for
      // the first borrower instead of being closed.
      EXPECT_EQ((*pool)->IdleCount(), 1u) << "the probed connection waits in the pool";
      EXPECT_EQ(pingThrough(**pool), "PONG");
      continue;
    }
    ASSERT_FALSE(pool);
    EXPECT_EQ(pool.error().Kind(), *c.errKind);
    EXPECT_THAT(pool.error().Message(), StartsWith(c.errStart));
    if (c.server) {
      // Only redis-cli itself is connected: the rejected pool kept nothing open.
      EXPECT_EQ(clients(*c.server, c.server == &guarded), "connected_clients:1");
    }
  }
}

TEST(GetDBTest, LogsTheEndpointWithTheMaskedPassword) {
  // The endpoint lines are logged at debug level, so the recording has to go up to 6; the other
  // tests stop at 4 unless they count these lines.
  log::testing::ScopedRecording rec(6);
  testing::RedisServer guarded({"--requirepass", kPassword});
  ASSERT_TRUE(dbFor(at(guarded, kPassword)));
  ASSERT_FALSE(dbFor(at(guarded, "")));
  const std::string port = std::to_string(guarded.Port());
  // The mask tells a set password (four stars) from an empty one (three stars) without giving its
  // length. ElementsAre also requires that the rejected second attempt logs nothing beyond its
  // endpoint line.
  EXPECT_THAT(tagged(rec),
              ElementsAre("[DEBUG] trying credentials: map[string]string{\"host\":\"127.0.0.1\", "
                          "\"pass\":\"****\", \"port\":\"" +
                              port + "\"}",
                          "[DEBUG] trying credentials: map[string]string{\"host\":\"127.0.0.1\", "
                          "\"pass\":\"***\", \"port\":\"" +
                              port + "\"}"));
  expectNoPassword(rec, kPassword);
}

TEST(GetDBTest, BorrowTestReplacesConnectionsTheServerDropped) {
  testing::RedisServer guarded({"--requirepass", kPassword});
  auto pool = dbFor(at(guarded, kPassword));
  ASSERT_TRUE(pool);
  guarded.Stop();
  guarded.Start();
  // Without this pause the loop might not yet have noticed the closed socket, and the borrow check
  // could hand out the dead connection.
  letTheLoopLook();
  // The idle connection died with the server; the borrow test notices and a new one is
  // dialled and authenticated.
  EXPECT_EQ(pingThrough(**pool), "PONG");
  EXPECT_EQ(pingThrough(**pool), "PONG");
  // One idle connection after two pings means the dead one was dropped and its replacement was
  // returned and reused, not dialled a second time.
  EXPECT_EQ((*pool)->IdleCount(), 1u);
}

TEST(TryConnectingTest, FindsTheServerThroughTheBinding) {
  const int defaultPort = 6379;
  // The first candidate is the default endpoint, and the test expects it to be refused; a Redis
  // already running there would be connected to instead.
  if (listening(defaultPort)) {
    GTEST_SKIP() << "something listens on the default port " << defaultPort;
  }
  log::testing::ScopedRecording rec(4);
  testing::RedisServer server;
  const std::string port = std::to_string(server.Port());
  Endpoint e = defaultEndpoint();
  auto got = tryNow(e, "127.0.0.1:" + port);
  ASSERT_TRUE(got.conn);
  EXPECT_EQ(pingThrough(*got.conn), "PONG");
  // The working candidate takes only the port from the binding: the host stays "localhost" from
  // the default endpoint, although the binding says 127.0.0.1.
  EXPECT_EQ(
      got.endpoint,
      (Endpoint{{"host", "localhost"}, {"port", port}, {"user", ""}, {"pass", ""}, {"db", ""}}));
  // An attempt can carry both a connection and an error: `err` keeps the failure of the first
  // candidate even when a later one gets in.
  ASSERT_TRUE(got.err);
  EXPECT_EQ(got.err->Kind(), ErrorKind::kNetworkRefused);
  EXPECT_THAT(
      tagged(rec),
      ElementsAre("[WARN] connection failed for :***@localhost:6379/ with *net.OpError: dial tcp "
                  "localhost:6379: connect: connection refused; will try up to 5 variations to "
                  "find usable connection parameters",
                  "[INFO] (variation 1) authenticated with creds :***@localhost:" + port + "/"));
}

TEST(TryConnectingTest, PasswordsAreTriedAsGivenThenWithout) {
  log::testing::ScopedRecording rec(4);
  testing::RedisServer open;
  testing::RedisServer guarded({"--requirepass", kPassword});
  struct Case {
    std::string name;
    const testing::RedisServer* server;
    std::string pass;
    bool connects;
    std::string firstErr;  // start of the first candidate's error
    std::string workingPass;
  };
  // The three outcomes of the walk: the first candidate works and there is no error; the first
  // fails and the one without a password works; both fail. In the last two the reported error is
  // that of the first candidate.
  const Case cases[] = {
      {"right password", &guarded, kPassword, true, "", kPassword},
      {"stale password on a server without one", &open, "old-secret", true, "ERR AUTH", ""},
      {"wrong password", &guarded, "wrong-secret", false, "WRONGPASS", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Stored credentials may name a database; Redis takes none.
    Endpoint e = common::Variation(at(*c.server, c.pass), {{"db", "3"}});
    auto got = tryNow(e, "");
    EXPECT_EQ(common::EndpointValue(e, "db"), "");
    EXPECT_EQ(static_cast<bool>(got.conn), c.connects);
    if (c.firstErr.empty()) {
      EXPECT_FALSE(got.err);
    } else {
      ASSERT_TRUE(got.err);
      EXPECT_THAT(got.err->Message(), StartsWith(c.firstErr));
    }
    if (c.connects) {
      EXPECT_EQ(pingThrough(*got.conn), "PONG");
      EXPECT_EQ(common::EndpointValue(got.endpoint, "pass"), c.workingPass);
      EXPECT_EQ(common::EndpointValue(got.endpoint, "user"), "");
    }
  }
  const std::string port = std::to_string(guarded.Port());
  const auto lines = tagged(rec);
  // Only the wrong-password case can produce this line: the right password connects at once, and
  // the stale one is used on the other server. It shows that the second candidate really went out
  // without a password.
  EXPECT_THAT(lines, Contains("[WARN] (variation 1) failed for :***@127.0.0.1:" + port +
                              "/ with redis.Error: NOAUTH Authentication required."));
  expectNoPassword(rec, "old-secret");
  expectNoPassword(rec, "wrong-secret");
  expectNoPassword(rec, kPassword);
}

// When a port refuses the connection, a different password cannot help, so the candidate that
// differs only in its password is dropped instead of dialled.
TEST(TryConnectingTest, RefusedCandidateIsNotRetriedWithoutThePassword) {
  log::testing::ScopedRecording rec(6);
  const std::string port = std::to_string(testing::FreePort());
  Endpoint e = {{"host", "127.0.0.1"}, {"port", port}, {"pass", kPassword}};
  auto got = tryNow(e, "");
  EXPECT_FALSE(got.conn);
  ASSERT_TRUE(got.err);
  EXPECT_EQ(got.err->Kind(), ErrorKind::kNetworkRefused);
  // The count of variations includes the one pruning removed; only one dial happened.
  int dials = 0;
  // getDB logs one such line per call, so counting them counts the dials; this needs the recording
  // at level 6.
  for (const std::string& line : tagged(rec)) {
    dials += line.starts_with("[DEBUG] trying credentials:") ? 1 : 0;
  }
  EXPECT_EQ(dials, 1);
  EXPECT_THAT(tagged(rec), Contains("[WARN] connection failed for :****@127.0.0.1:" + port +
                                    "/ with *net.OpError: dial tcp 127.0.0.1:" + port +
                                    ": connect: connection refused; will try up to 1 variations to "
                                    "find usable connection parameters"));
  EXPECT_THAT(tagged(rec), Contains("[DEBUG] Connection refused trying to connecto to "
                                    "127.0.0.1:" +
                                    port));
  expectNoPassword(rec, kPassword);
}

TEST(TryConnectingTest, NoCandidatesIsEOF) {
  int calls = 0;
  Endpoint e;
  // With an empty endpoint and an empty binding there is nothing to try. The function passed here
  // takes the place of getDB, so `calls` staying 0 proves that no dial was attempted, and the
  // result still carries an error instead of being empty on both sides.
  auto got = testLoop().Run(tryConnecting(
      e, "", [&calls](const Endpoint&) -> loop::Task<Result<std::shared_ptr<redis::Pool>>> {
        ++calls;
        co_return Fail("unexpected");
      }));
  EXPECT_FALSE(got.conn);
  ASSERT_TRUE(got.err);
  EXPECT_EQ(got.err->Message(), "EOF");
  EXPECT_EQ(calls, 0);
}

// Runs the connection rounds against the fake API. The agent's settings are shared by the whole
// process, so they are reset before and after each test; host ID 9 set here is what the request
// paths and events below are checked for.
class ConnectToDBTest : public ::testing::Test {
 protected:
  ConnectToDBTest()
      : client_(api_client::NewClient("tok", {.Transport = std::make_shared<http::LogTransport>(),
                                              .BaseURI = api_.BaseURI()})) {
    metricagent::ResetSettings();
    metricagent::Current().host.HostID = 9;
  }
  ~ConnectToDBTest() override { metricagent::ResetSettings(); }

  // Blocks until a round succeeds, because failed rounds are repeated until `cancel_` is set. Use
  // it only where a connection is expected.
  std::shared_ptr<redis::Pool> connect() {
    return testLoop().Run(connectToDB(lanes(), events_, cancel_, credentials(), clock_));
  }

  metricagent::GetCredentialsFunc credentials() {
    // The client is captured by value: the pool may call this function again long after the
    // connection rounds are over, and the copy keeps the client alive for it.
    return [client = client_](uint64_t host, std::string_view type) {
      return client->Hosts.GetCredentials(host, type);
    };
  }

  // Must stay declared before `client_`, whose initialiser asks it for the base address; members
  // are built in the order of declaration.
  testing::FakeApi api_;
  std::shared_ptr<api_client::Client> client_;
  clock::FakeClock clock_;
  // The tests drain this only after connecting has returned, so it needs room for the events of a
  // whole run.
  chans::Chan<api_client::Event> events_{40};
  loop::CancelToken cancel_;
};

TEST_F(ConnectToDBTest, StoredCredentialsOpenAGuardedServer) {
  testing::RedisServer guarded({"--requirepass", kPassword});
  api_.SetReply({.Status = 200,
                 .Body = R"({"host":"127.0.0.1","port":")" + std::to_string(guarded.Port()) +
                         R"(","pass":")" + kPassword + R"("})",
                 .Headers = {{"X-Qz-Meta-Credential-Type", "environment"}}});
  auto pool = connect();
  ASSERT_TRUE(pool);
  EXPECT_EQ(pingThrough(*pool), "PONG");
  ASSERT_EQ(api_.RequestCount(), 1u);
  EXPECT_EQ(api_.Requests()[0].Path, "/api/v2/hosts/9/credentials");
  EXPECT_EQ(api_.Requests()[0].Params["type"], "redis");
  // Stored credentials that work at the first attempt are not worth an event; compare the default
  // endpoint found by binding, which sends one.
  EXPECT_TRUE(testing::Drain(events_).empty());
}

TEST_F(ConnectToDBTest, RefusedPasswordIsFetchedAgainFromTheService) {
  constexpr const char* kNewPassword = "n3w-s3cret";
  log::testing::ScopedRecording rec(4);
  testing::RedisServer guarded({"--requirepass", kPassword});
  const auto storedAs = [&guarded](const char* pass) {
    return testing::FakeReply{.Status = 200,
                              .Body = R"({"host":"127.0.0.1","port":")" +
                                      std::to_string(guarded.Port()) + R"(","pass":")" + pass +
                                      R"("})"};
  };
  api_.SetReply(storedAs(kPassword));
  auto pool = connect();
  ASSERT_TRUE(pool);

  // The new password takes effect only on a fresh start, and the restart also cuts the pool's idle
  // connection. The next borrow therefore has to log in again, with the password the pool still
  // remembers.
  guarded.Kill();
  guarded.SetExtraArgs({"--requirepass", kNewPassword});
  guarded.Start();
  letTheLoopLook();
  // First the service fails: the log names the answer's status, and nothing of its body.
  api_.SetReply({.Status = 500, .Body = R"({"error":"n3w-s3cr"})"});
  EXPECT_THAT(pingThrough(*pool), HasSubstr("WRONGPASS"));
  clock_.Advance(2s);
  EXPECT_THAT(pingThrough(*pool), HasSubstr("WRONGPASS"));
  EXPECT_THAT(tagged(rec),
              Contains("[INFO] unable to fetch the Redis credentials again: HTTP 500"));
  api_.SetReply(storedAs(kNewPassword));
  clock_.Advance(4s);
  EXPECT_EQ(pingThrough(*pool), "PONG");
  // One request comes from connecting, one was answered with 500 and one brought the new password.
  // Two pings were refused in between, so a refusal does not lead to a request each time.
  ASSERT_EQ(api_.RequestCount(), 3u);
  for (size_t i : {1, 2}) {
    EXPECT_EQ(api_.Requests()[i].Path, "/api/v2/hosts/9/credentials");
    EXPECT_EQ(api_.Requests()[i].Params["type"], "redis");
  }
  // This piece stands in the body of the 500 answer, so finding it would mean that the body had
  // been logged.
  expectNoPassword(rec, "n3w-s3cr");
  expectNoPassword(rec, kPassword);
  expectNoPassword(rec, kNewPassword);
}

TEST_F(ConnectToDBTest, WithoutFetchingARefusedPasswordIsNotAskedFor) {
  if (listening(6379)) {
    GTEST_SKIP() << "something listens on the default port 6379";
  }
  log::testing::ScopedRecording rec(4);
  testing::RedisServer server;
  metricagent::Current().host.Binding = "127.0.0.1:" + std::to_string(server.Port());
  metricagent::Current().api.fetchConfig = false;
  auto pool = connect();
  ASSERT_TRUE(pool);

  // The connection the pool has stays in; the next one is refused.
  auto held = testLoop().Run(pool->Get(testLoop().Loop(), testLoop().Local()));
  server.Cli({"CONFIG", "SET", "requirepass", kPassword});
  EXPECT_THAT(pingThrough(*pool), HasSubstr("NOAUTH"));
  // Even ten minutes on the fake clock must not lead to a fetch when fetching is turned off; the
  // request count of 0 covers the connecting as well.
  clock_.Advance(600s);
  EXPECT_THAT(pingThrough(*pool), HasSubstr("NOAUTH"));
  EXPECT_EQ(api_.RequestCount(), 0u);
  EXPECT_THAT(tagged(rec), Contains("[WARN] Redis refuses the agent's credentials: NOAUTH "
                                    "Authentication required."));
}

TEST_F(ConnectToDBTest, WithoutStoredCredentialsTheDefaultFindsTheServerByBinding) {
  if (listening(6379)) {
    GTEST_SKIP() << "something listens on the default port 6379";
  }
  testing::RedisServer server;
  metricagent::Current().host.Binding = "127.0.0.1:" + std::to_string(server.Port());
  // A 404 means that the service has no credentials for the host, which sends the agent to the
  // default endpoint and from there to the binding.
  api_.SetReply({.Status = 404});
  auto pool = connect();
  ASSERT_TRUE(pool);
  EXPECT_EQ(pingThrough(*pool), "PONG");
  const auto events = testing::Drain(events_);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Level, "info");
  EXPECT_EQ(events[0].Host, 9u);

  // The same without asking the service, through the agent's own entry.
  metricagent::Current().api.fetchConfig = false;
  // The count is taken after the first connection, so the comparison at the end shows that the
  // second one made no request.
  const size_t requests = api_.RequestCount();
  auto again = testLoop().Run(connectToDB(lanes(), events_, cancel_));
  ASSERT_TRUE(again);
  EXPECT_EQ(pingThrough(*again), "PONG");
  EXPECT_EQ(api_.RequestCount(), requests);
}

TEST_F(ConnectToDBTest, WrongStoredPasswordIsReportedUntilCancelled) {
  log::testing::ScopedRecording rec(4);
  testing::RedisServer guarded({"--requirepass", kPassword});
  api_.SetReply({.Status = 200,
                 .Body = R"({"host":"127.0.0.1","port":")" + std::to_string(guarded.Port()) +
                         R"(","pass":"wrong-secret"})"});
  // Cancelled once the first round has failed: the pause before the next one ends at once.
  const auto cancelAfterFailure = [this](const Endpoint&, const Error&) {
    // Posted instead of called directly, so that the cancel runs in a later turn of the loop, not
    // inside the callback while the round is still busy with the failure.
    testLoop().Loop().Post([this] { cancel_.Cancel(); });
  };
  auto pool = testLoop().Run(
      connectToDB(lanes(), events_, cancel_, credentials(), clock_, nullptr, cancelAfterFailure));
  EXPECT_FALSE(pool);
  const auto events = testing::Drain(events_);
  // A round gives one event although it tries two candidates, and the event carries the first
  // one's error, WRONGPASS, not the NOAUTH of the attempt without a password.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Level, "warn");
  EXPECT_THAT(events[0].Message,
              StartsWith("Could not connect to database using provided Host credentials: "
                         "WRONGPASS"));
  expectNoPassword(rec, "wrong-secret");
}

}  // namespace
}  // namespace qz::redis_metrics
