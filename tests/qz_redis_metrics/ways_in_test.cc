// The ways into a server beyond plain TCP with a password: ACL users, the server's Unix socket
// and TLS, as the pool factory and connection discovery take them from stored credentials.
// Real redis-servers throughout.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "agents/common/endpoints.h"
#include "log/recording_destination.h"
#include "qz_redis_metrics/connect.h"
#include "support/redis_server.h"
#include "support/test_certs.h"

namespace qz::redis_metrics {
namespace {

using common::Endpoint;
using common::EndpointValue;
using ::testing::Contains;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The two passwords are distinctive texts because the tests below search the recorded log lines
// for them; neither contains the other, so a hit tells which one leaked.
constexpr const char* kUserPassword = "mon-s3cret";
constexpr const char* kDefaultPassword = "default-s3cret";

// A user that may run exactly the agent's commands (AUTH needs no permission).
std::vector<std::string> monitorUser() {
  // ACL rules apply from left to right: "-@all" has to come before the grants, or it would take
  // them away again. The ">" adds the text after it as a password, and "+config|get" grants that
  // one subcommand, so CONFIG SET stays refused.
  return {"--user", "mon", "on", std::string(">") + kUserPassword, "-@all", "+ping", "+info",
          "+config|get"};
}

// Keeps the order of the list, which is what the tests check. The log form masks the password but
// still shows whether there is one: four stars for a password, three for none.
std::vector<std::string> dsns(const std::vector<Endpoint>& list) {
  std::vector<std::string> out;
  for (const Endpoint& e : list) {
    out.push_back(common::LoggingDSN(e));
  }
  return out;
}

TEST(CandidatesTest, SocketFirstThenTheUserThenWithoutIt) {
  const Endpoint e = {{"host", "localhost"}, {"port", "6379"}, {"user", "mon"},
                      {"pass", "pw"},        {"socket", "/run/redis/redis.sock"}};
  // Two ways in times three logins gives six: over the socket with user and password, with the
  // password alone and with neither, then the same three over host and port. The matcher compares
  // the order too, since the order decides which way is tried first.
  EXPECT_THAT(dsns(Candidates(e, "")),
              ElementsAreArray({"mon:****@unix:/run/redis/redis.sock/",
                                ":****@unix:/run/redis/redis.sock/", ":***@unix:/run/redis/redis.sock/",
                                "mon:****@localhost:6379/", ":****@localhost:6379/",
                                ":***@localhost:6379/"}));
  // TLS shows in every network candidate; the socket alone, without host and port.
  const Endpoint tls = {{"host", "127.0.0.1"}, {"port", "6380"}, {"tls", "true"},
                        {"socket", "/s.sock"}};
  // The second argument brings in another port, tried right after the stored one on each host: one
  // socket candidate plus three hosts times two ports makes seven. With no user or password
  // stored, each address has a single login form.
  EXPECT_THAT(dsns(Candidates(tls, "127.0.0.1:6381")),
              ElementsAreArray({":***@unix:/s.sock/", ":***@tls://127.0.0.1:6380/",
                                ":***@tls://127.0.0.1:6381/", ":***@tls://localhost:6380/",
                                ":***@tls://localhost:6381/", ":***@tls://::1:6380/",
                                ":***@tls://::1:6381/"}));
  // Without a user or a socket, the candidates are those of any endpoint.
  const Endpoint plain = {{"host", "localhost"}, {"port", "6379"}, {"pass", "pw"}};
  // Compares whole endpoints, not their log form, so a difference in a key that the log form masks
  // or leaves out would show as well.
  EXPECT_EQ(Candidates(plain, "127.0.0.1:6380"),
            common::PrioritizedEndpointVariations(plain, "127.0.0.1:6380", {""}, {""}));
}

TEST(TargetOfTest, TheWayInAndWhatIsRefused) {
  // Host and port are given as well, to show that the socket takes precedence over them.
  auto socket = TargetOf({{"socket", "/run/redis.sock"}, {"host", "h"}, {"port", "1"}});
  // Has to stop the test here on failure: the next line dereferences the result, which is
  // undefined when it holds an error.
  ASSERT_TRUE(socket.has_value());
  EXPECT_EQ(redis::Describe(*socket), "unix:/run/redis.sock");
  for (const char* off : {"", "false"}) {
    auto plain = TargetOf({{"host", "h"}, {"port", "1"}, {"tls", off}});
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(redis::Describe(*plain), "h:1");
  }
  // A value that is not understood never means plain text.
  auto typo = TargetOf({{"host", "h"}, {"port", "1"}, {"tls", "yes"}});
  ASSERT_FALSE(typo.has_value());
  EXPECT_EQ(typo.error().Message(), "tls: yes is neither true nor false");
  // A CA file that can't be opened is reported when the target is built, before anything is
  // dialled, and the message names the file and the system's reason.
  auto missing = TargetOf({{"host", "h"}, {"port", "1"}, {"tls", "true"},
                           {"tls-ca-file", "/nonexistent/ca.pem"}});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(),
            "tls: CA file /nonexistent/ca.pem: No such file or directory");
}

TEST(MaskTest, SecretsMaskedPathsShown) {
  // Covers a shown name, a secret, a shown path, an unknown key and an empty value. The empty one
  // stays empty instead of turning into stars, so a log still tells an unset value from a hidden
  // one.
  const Endpoint e = {{"host", "h"},          {"port", "1"},
                      {"user", "mon"},        {"pass", "pw"},
                      {"tls", "true"},        {"tls-key-file", "/etc/qz/client.key"},
                      {"token", "api-secret"}, {"empty", ""}};
  const Endpoint masked = common::MaskPass(e);
  EXPECT_EQ(EndpointValue(masked, "user"), "mon");
  EXPECT_EQ(EndpointValue(masked, "pass"), "****");
  EXPECT_EQ(EndpointValue(masked, "tls-key-file"), "/etc/qz/client.key");
  // A key the agent does not know may hold a secret.
  EXPECT_EQ(EndpointValue(masked, "token"), "****");
  EXPECT_EQ(EndpointValue(masked, "empty"), "");
  // Takes the unmasked endpoint: the log form does its own masking and doesn't rely on the caller
  // having called MaskPass.
  EXPECT_EQ(common::LoggingDSN(e), "mon:****@tls://h:1/");
}

// What the collectors run, through a pool from getDB.
void expectCollectorCommands(redis::Pool& pool) {
  // A fatal assertion in this helper returns only from the helper, so the caller's loop goes on to
  // its next case.
  auto conn = pool.Get();
  EXPECT_EQ(redis::String(conn->Do("PING")), "PONG");
  auto info = redis::String(conn->Do("INFO", {"default", "commandstats"}));
  ASSERT_TRUE(info.has_value()) << info.error().Message();
  EXPECT_THAT(*info, HasSubstr("redis_version:"));
  auto settings = redis::Strings(conn->Do("CONFIG", {"GET", "*"}));
  ASSERT_TRUE(settings.has_value()) << settings.error().Message();
  // The reply is a flat list of names and values in turn, so more than 100 texts means more than
  // 50 settings.
  EXPECT_GT(settings->size(), 100u);
}

TEST(WaysInTest, EachKindOfServerServesTheCollectors) {
  log::testing::ScopedRecording rec(4);
  // Declared before the servers and so destroyed after them, as their arguments come from it.
  testing::TestCerts certs;
  using Listen = testing::RedisServer::Listen;
  testing::RedisServer socketOnly(Listen::kUnixSocket, {});
  testing::RedisServer tlsOnly(Listen::kTlsPort, certs.ServerArgs());
  testing::RedisServer clientCerts(Listen::kTlsPort, certs.ServerArgs("server", true));
  std::vector<std::string> aclArgs = monitorUser();
  // Gives the default user a password. Without one, a connection that never logged in would be let
  // in as that user and could run the commands without the ACL user.
  aclArgs.insert(aclArgs.end(), {"--requirepass", kDefaultPassword});
  testing::RedisServer acl(aclArgs);

  const auto tlsAt = [&certs](const testing::RedisServer& s) {
    return Endpoint{{"host", "127.0.0.1"},
                    {"port", std::to_string(s.Port())},
                    {"tls", "true"},
                    {"tls-ca-file", certs.Path("ca.pem")}};
  };
  // Starts from the plain TLS endpoint and adds a certificate and its key; the server on a TLS
  // port only is reached with the CA file alone.
  Endpoint withClient = tlsAt(clientCerts);
  withClient["tls-cert-file"] = certs.Path("client.pem");
  withClient["tls-key-file"] = certs.Path("client.key");
  struct Case {
    const char* name;
    Endpoint endpoint;
  };
  const Case cases[] = {
      {"a server on a Unix socket only", {{"socket", socketOnly.SocketPath()}}},
      {"a server on a TLS port only", tlsAt(tlsOnly)},
      {"a TLS server that asks for client certificates", withClient},
      {"an ACL user with exactly the agent's commands",
       {{"host", "127.0.0.1"},
        {"port", std::to_string(acl.Port())},
        {"user", "mon"},
        {"pass", kUserPassword}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pool = getDB(c.endpoint);
    // Unlike a failure inside the helper, a pool that can't be made ends the whole test, because
    // the next line dereferences it.
    ASSERT_TRUE(pool.has_value()) << pool.error().Message();
    expectCollectorCommands(**pool);
  }
  // Runs after the loop, so it covers what was logged for all four endpoints.
  for (const std::string& line : rec.Lines()) {
    EXPECT_THAT(line, Not(HasSubstr(kUserPassword)));
  }
}

TEST(WaysInTest, DiscoveryLogsTheWayInThatWorked) {
  log::testing::ScopedRecording rec(4);
  testing::TestCerts certs;
  testing::RedisServer tlsOnly(testing::RedisServer::Listen::kTlsPort, certs.ServerArgs());
  const std::string port = std::to_string(tlsOnly.Port());
  // The directory is made but no socket is ever created in it, so dialling fails with "no such
  // file or directory", as the expected warning says.
  const std::string missing = testing::TempDir("qz-nosock-") + "/redis.sock";
  // A stale socket path: the socket fails, TLS on the port works.
  Endpoint e = {{"host", "127.0.0.1"},
                {"port", port},
                {"socket", missing},
                {"tls", "true"},
                {"tls-ca-file", certs.Path("ca.pem")}};
  // With no second address there are two candidates, the socket and TLS on the port. The first
  // fails, which leaves the "up to 1 variations" of the warning.
  auto got = tryConnecting(e, "");
  ASSERT_TRUE(got.conn);
  // The endpoint handed back is the one that worked, so the stale socket path is gone from it.
  EXPECT_EQ(EndpointValue(got.endpoint, "socket"), "");
  EXPECT_THAT(log::testing::TaggedLines(rec),
              Contains("[WARN] connection failed for :***@unix:" + missing +
                       "/ with *net.OpError: dial unix " + missing +
                       ": connect: no such file or directory; will try up to 1 variations to "
                       "find usable connection parameters"));
  EXPECT_THAT(log::testing::TaggedLines(rec),
              Contains("[INFO] (variation 1) authenticated with creds :***@tls://127.0.0.1:" +
                       port + "/"));
  // Removes the directory, not just the socket path, which never existed.
  std::filesystem::remove_all(std::filesystem::path(missing).parent_path());
}

TEST(WaysInTest, AUserTheServerDoesNotKnowFallsBackToThePassword) {
  log::testing::ScopedRecording rec(4);
  // A server before ACLs, or one without this user: the password alone still gets in.
  testing::RedisServer server({"--requirepass", kDefaultPassword});
  const std::string port = std::to_string(server.Port());
  Endpoint e = {{"host", "127.0.0.1"}, {"port", port}, {"user", "ghost"}, {"pass", kDefaultPassword}};
  // The candidates are "ghost" with the password, the password alone, then no login. The server
  // refuses the first and accepts the second, which is variation 1 in the log.
  auto got = tryConnecting(e, "");
  ASSERT_TRUE(got.conn);
  // A connection and an error come back together: the error keeps the refusal of the stored login
  // although a later candidate got in. Callers can't take an error to mean that there is no
  // connection.
  ASSERT_TRUE(got.err);
  EXPECT_THAT(got.err->Message(), StartsWith("WRONGPASS"));
  EXPECT_EQ(EndpointValue(got.endpoint, "user"), "");
  EXPECT_THAT(log::testing::TaggedLines(rec),
              Contains("[INFO] (variation 1) authenticated with creds :****@127.0.0.1:" + port +
                       "/"));
  // The user is not dropped from what was stored.
  EXPECT_EQ(EndpointValue(e, "user"), "ghost");
  // The password was sent in both the refused and the accepted attempt, so neither the failure
  // message nor the success message may show it.
  for (const std::string& line : rec.Lines()) {
    EXPECT_THAT(line, Not(HasSubstr(kDefaultPassword)));
  }
}

}  // namespace
}  // namespace qz::redis_metrics
