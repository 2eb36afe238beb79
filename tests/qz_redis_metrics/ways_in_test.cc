// The ways into a server beyond plain TCP with a password: ACL users, the server's Unix socket
// and TLS, as the pool factory and connection discovery take them from stored credentials.
// Real redis-servers throughout.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "agents/common/endpoints.h"
#include "connect_testing.h"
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
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Both passwords are distinctive strings, so that searching the log lines for them as substrings
// finds a leak and not some ordinary word.
constexpr const char* kUserPassword = "mon-s3cret";
constexpr const char* kDefaultPassword = "default-s3cret";

// A user that may run exactly the agent's commands (AUTH needs no permission).
std::vector<std::string> monitorUser() {
  // Redis applies ACL rules from left to right, so "-@all" has to stand before the grants: placed
  // last, it would take them away again. The ">" adds the rest of its argument as a password, and
  // "+config|get" grants that one subcommand without CONFIG SET.
  return {"--user", "mon",   "on",    std::string(">") + kUserPassword,
          "-@all",  "+ping", "+info", "+config|get"};
}

// Keeps the order of the list, since the tests check the order in which ways are tried. The text
// masks passwords but still tells two cases apart: "****" stands for a password that is set, "***"
// for none.
std::vector<std::string> dsns(const std::vector<Endpoint>& list) {
  std::vector<std::string> out;
  for (const Endpoint& e : list) {
    out.push_back(common::LoggingDSN(e));
  }
  return out;
}

// Each way in is tried with up to three logins: user with password, password alone, then neither.
// With the socket and localhost:6379 that makes 2 x 3 = 6 candidates, and the socket's three come
// first.
TEST(CandidatesTest, SocketFirstThenTheUserThenWithoutIt) {
  const Endpoint e = {{"host", "localhost"},
                      {"port", "6379"},
                      {"user", "mon"},
                      {"pass", "pw"},
                      {"socket", "/run/redis/redis.sock"}};
  EXPECT_THAT(
      dsns(Candidates(e, "")),
      ElementsAreArray({"mon:****@unix:/run/redis/redis.sock/", ":****@unix:/run/redis/redis.sock/",
                        ":***@unix:/run/redis/redis.sock/", "mon:****@localhost:6379/",
                        ":****@localhost:6379/", ":***@localhost:6379/"}));
  // TLS shows in every network candidate; the socket alone, without host and port.
  const Endpoint tls = {
      {"host", "127.0.0.1"}, {"port", "6380"}, {"tls", "true"}, {"socket", "/s.sock"}};
  // No password is stored, so each way has a single login. The stored host and its two other
  // loopback spellings, each with the stored port 6380 and then the given 6381, make 3 x 2 = 6
  // network candidates; the socket in front makes seven.
  EXPECT_THAT(dsns(Candidates(tls, "127.0.0.1:6381")),
              ElementsAreArray({":***@unix:/s.sock/", ":***@tls://127.0.0.1:6380/",
                                ":***@tls://127.0.0.1:6381/", ":***@tls://localhost:6380/",
                                ":***@tls://localhost:6381/", ":***@tls://::1:6380/",
                                ":***@tls://::1:6381/"}));
  // Without a user or a socket, the candidates are those of any endpoint.
  const Endpoint plain = {{"host", "localhost"}, {"port", "6379"}, {"pass", "pw"}};
  // Compared as endpoints and not as log text, because the masked text would hide a changed
  // password.
  EXPECT_EQ(Candidates(plain, "127.0.0.1:6380"),
            common::PrioritizedEndpointVariations(plain, "127.0.0.1:6380", {""}, {""}));
}

TEST(TargetOfTest, TheWayInAndWhatIsRefused) {
  // Host and port are given as well, to show that the socket wins over them.
  auto socket = TargetOf({{"socket", "/run/redis.sock"}, {"host", "h"}, {"port", "1"}});
  ASSERT_TRUE(socket.has_value());
  EXPECT_EQ(redis::Describe(*socket), "unix:/run/redis.sock");
  // An empty value counts as "false", so credentials that carry the key without a value still mean
  // plain TCP.
  for (const char* off : {"", "false"}) {
    auto plain = TargetOf({{"host", "h"}, {"port", "1"}, {"tls", off}});
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(redis::Describe(*plain), "h:1");
  }
  // A value that is not understood never means plain text.
  auto typo = TargetOf({{"host", "h"}, {"port", "1"}, {"tls", "yes"}});
  ASSERT_FALSE(typo.has_value());
  EXPECT_EQ(typo.error().Message(), "tls: yes is neither true nor false");
  // The CA file is needed as soon as the target is built: a missing one is reported here, with the
  // system's reason, before there is a connection to try.
  auto missing = TargetOf(
      {{"host", "h"}, {"port", "1"}, {"tls", "true"}, {"tls-ca-file", "/nonexistent/ca.pem"}});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(),
            "tls: CA file /nonexistent/ca.pem: No such file or directory");
}

// Masking goes by key: known harmless keys keep their value and unknown ones are hidden. A new
// credential key whose value should be readable in logs therefore has to be made known to
// MaskPass.
TEST(MaskTest, SecretsMaskedPathsShown) {
  const Endpoint e = {{"host", "h"},           {"port", "1"},
                      {"user", "mon"},         {"pass", "pw"},
                      {"tls", "true"},         {"tls-key-file", "/etc/qz/client.key"},
                      {"token", "api-secret"}, {"empty", ""}};
  const Endpoint masked = common::MaskPass(e);
  EXPECT_EQ(EndpointValue(masked, "user"), "mon");
  EXPECT_EQ(EndpointValue(masked, "pass"), "****");
  EXPECT_EQ(EndpointValue(masked, "tls-key-file"), "/etc/qz/client.key");
  // A key the agent does not know may hold a secret.
  EXPECT_EQ(EndpointValue(masked, "token"), "****");
  // An empty value stays empty, so a reader can tell "not set" from "hidden".
  EXPECT_EQ(EndpointValue(masked, "empty"), "");
  // LoggingDSN gets the unmasked endpoint here, so it has to do the masking itself.
  EXPECT_EQ(common::LoggingDSN(e), "mon:****@tls://h:1/");
}

using test_util::lanes;
using test_util::testLoop;

// Blocks until the whole discovery has ended. The endpoint is passed by reference to a non-const
// object, so a test can check afterwards that discovery left the stored values alone.
metricagent::Attempt<redis::Pool> tryNow(common::Endpoint& e) {
  return testLoop().Run(tryConnecting(lanes(), e, ""));
}

// Run returns only once the reply is there, so the string views in args, which own nothing, stay
// valid for as long as the command needs them.
Result<redis::Reply> run(redis::Conn& c, std::string_view command,
                         std::initializer_list<std::string_view> args = {}) {
  return testLoop().Run(c.Do(testLoop().Loop(), command, args));
}

// What the collectors run, through a pool from getDB.
void expectCollectorCommands(redis::Pool& pool) {
  // Borrows one connection for all three commands, which are the ones that monitorUser grants.
  // ASSERT_* in this helper returns from the helper alone; the calling test goes on with its next
  // case.
  auto conn = testLoop().Run(pool.Get(testLoop().Loop(), testLoop().Local()));
  EXPECT_EQ(redis::String(run(*conn, "PING")), "PONG");
  auto info = redis::String(run(*conn, "INFO", {"default", "commandstats"}));
  // The streamed message is evaluated only when the assertion fails, so error() is not called on a
  // result that holds a value.
  ASSERT_TRUE(info.has_value()) << info.error().Message();
  EXPECT_THAT(*info, HasSubstr("redis_version:"));
  auto settings = redis::Strings(run(*conn, "CONFIG", {"GET", "*"}));
  ASSERT_TRUE(settings.has_value()) << settings.error().Message();
  // A lower bound, since the number of settings differs between server versions; more than 100
  // shows that the whole table came and not a single pair.
  EXPECT_GT(settings->size(), 100u);
}

TEST(WaysInTest, EachKindOfServerServesTheCollectors) {
  // Recording starts before any pool is made, so the check for passwords at the end covers the
  // lines of every case.
  log::testing::ScopedRecording rec(4);
  testing::TestCerts certs;
  using Listen = testing::RedisServer::Listen;
  testing::RedisServer socketOnly(Listen::kUnixSocket, {});
  testing::RedisServer tlsOnly(Listen::kTlsPort, certs.ServerArgs());
  testing::RedisServer clientCerts(Listen::kTlsPort, certs.ServerArgs("server", true));
  std::vector<std::string> aclArgs = monitorUser();
  // The default user gets a password of its own. The ACL case sends kUserPassword, which that user
  // does not accept, so a fallback from "mon" to the default user would fail: success means that
  // "mon" itself logged in.
  aclArgs.insert(aclArgs.end(), {"--requirepass", kDefaultPassword});
  testing::RedisServer acl(aclArgs);

  // The servers' certificates come from the test's own CA, which the system's roots do not hold,
  // so each TLS endpoint has to name the CA file.
  const auto tlsAt = [&certs](const testing::RedisServer& s) {
    return Endpoint{{"host", "127.0.0.1"},
                    {"port", std::to_string(s.Port())},
                    {"tls", "true"},
                    {"tls-ca-file", certs.Path("ca.pem")}};
  };
  // The same endpoint with a certificate and its key added, as this server turns away clients that
  // present none.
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
    // Goes through getDB, the pool factory, and not through discovery: each endpoint has to work
    // as it is stored.
    auto pool = testLoop().Run(getDB(lanes(), c.endpoint));
    ASSERT_TRUE(pool.has_value()) << pool.error().Message();
    expectCollectorCommands(**pool);
  }
  for (const std::string& line : rec.Lines()) {
    EXPECT_THAT(line, Not(HasSubstr(kUserPassword)));
  }
}

TEST(WaysInTest, DiscoveryLogsTheWayInThatWorked) {
  log::testing::ScopedRecording rec(4);
  testing::TestCerts certs;
  testing::RedisServer tlsOnly(testing::RedisServer::Listen::kTlsPort, certs.ServerArgs());
  const std::string port = std::to_string(tlsOnly.Port());
  // The directory exists but no socket is ever made in it, so the connect fails with "no such file
  // or directory".
  const std::string missing = testing::TempDir("qz-nosock-") + "/redis.sock";
  // A stale socket path: the socket fails, TLS on the port works.
  Endpoint e = {{"host", "127.0.0.1"},
                {"port", port},
                {"socket", missing},
                {"tls", "true"},
                {"tls-ca-file", certs.Path("ca.pem")}};
  auto got = tryNow(e);
  ASSERT_TRUE(got.conn);
  // The endpoint handed back is the one that worked, so it no longer names the socket.
  EXPECT_EQ(EndpointValue(got.endpoint, "socket"), "");
  // There are two candidates, the socket and TLS on the port, each with one login as no password
  // is stored. Once the first has failed, 2 - 1 = 1 variation is left.
  EXPECT_THAT(log::testing::TaggedLines(rec),
              Contains("[WARN] connection failed for :***@unix:" + missing +
                       "/ with *net.OpError: dial unix " + missing +
                       ": connect: no such file or directory; will try up to 1 variations to "
                       "find usable connection parameters"));
  EXPECT_THAT(
      log::testing::TaggedLines(rec),
      Contains("[INFO] (variation 1) authenticated with creds :***@tls://127.0.0.1:" + port + "/"));
  std::filesystem::remove_all(std::filesystem::path(missing).parent_path());
}

TEST(WaysInTest, AUserTheServerDoesNotKnowFallsBackToThePassword) {
  log::testing::ScopedRecording rec(4);
  // A server before ACLs, or one without this user: the password alone still gets in.
  testing::RedisServer server({"--requirepass", kDefaultPassword});
  const std::string port = std::to_string(server.Port());
  Endpoint e = {
      {"host", "127.0.0.1"}, {"port", port}, {"user", "ghost"}, {"pass", kDefaultPassword}};
  // The candidates are ghost with the password, the password alone, and no login. The second gets
  // in and is logged as variation 1, because the count starts after the stored credentials.
  auto got = tryNow(e);
  ASSERT_TRUE(got.conn);
  // A connection and an error together are no contradiction: the error of the first attempt is
  // kept although a later one succeeded. Redis answers WRONGPASS for an unknown user just as for a
  // wrong password.
  ASSERT_TRUE(got.err);
  EXPECT_THAT(got.err->Message(), StartsWith("WRONGPASS"));
  EXPECT_EQ(EndpointValue(got.endpoint, "user"), "");
  EXPECT_THAT(
      log::testing::TaggedLines(rec),
      Contains("[INFO] (variation 1) authenticated with creds :****@127.0.0.1:" + port + "/"));
  // The user is not dropped from what was stored.
  EXPECT_EQ(EndpointValue(e, "user"), "ghost");
  for (const std::string& line : rec.Lines()) {
    EXPECT_THAT(line, Not(HasSubstr(kDefaultPassword)));
  }
}

// A server whose certificate the agent cannot verify: the log line says what the chain was
// checked against, the CA file of the credentials or the system's roots.
TEST(WaysInTest, AnUnverifiedCertificateNamesWhatItWasCheckedAgainst) {
  testing::TestCerts certs;
  testing::RedisServer tlsOnly(testing::RedisServer::Listen::kTlsPort, certs.ServerArgs());
  const std::string port = std::to_string(tlsOnly.Port());
  struct Case {
    const char* name;
    std::string caFile;
    std::string checked;
  };
  const Case cases[] = {
      {"a CA file that did not sign it", certs.Path("otherca.pem"),
       "checked against the CA file " + certs.Path("otherca.pem")},
      {"no CA file", "", "checked against the system's CA roots; no CA file given"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh recording for each case; with one shared by both, the second case would also see the
    // first one's line and the count of one below would fail.
    log::testing::ScopedRecording rec(4);
    Endpoint e = {{"host", "127.0.0.1"}, {"port", port}, {"tls", "true"}};
    // Without a CA file the key is left out altogether, as in credentials that never had it.
    if (!c.caFile.empty()) {
      e["tls-ca-file"] = c.caFile;
    }
    auto got = tryNow(e);
    EXPECT_FALSE(got.conn);
    const std::vector<std::string> lines = log::testing::TaggedLines(rec);
    // A single line, because this endpoint has one candidate: no socket, no login and no second
    // address to vary.
    ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
    // The start and the end are matched separately, leaving open the TLS library's own reason
    // between them, which depends on the case.
    EXPECT_THAT(lines[0], StartsWith("[WARN] connection failed for :***@tls://127.0.0.1:" + port +
                                     "/ with *net.OpError: dial tls 127.0.0.1:" + port +
                                     ": tls handshake: certificate verify failed: "));
    EXPECT_THAT(lines[0], EndsWith(" (" + c.checked +
                                   "); will try up to 0 variations to find usable connection "
                                   "parameters"));
  }
}

TEST(SocketGroupHintTest, NamesTheGroupToJoinOrTheMissingRight) {
  struct Case {
    const char* name;
    SocketAccess access;
    std::string want;
  };
  // Write permission for the group is the bit 0020: 0770 has it, 0750 does not. Someone outside
  // the group is told to join it, a member is told about the mode only if that bit is missing, and
  // the owner gets no hint although inGroup is false, so ownership has to be looked at before
  // membership.
  const Case cases[] = {
      {"not in the group",
       {.group = "redis", .user = "orvasta", .mode = 0770, .owner = false, .inGroup = false},
       "; the socket's group is redis, which the agent's user orvasta is not in: add orvasta to "
       "it (adduser orvasta redis) and restart the agent"},
      {"in the group, which may not write",
       {.group = "redis", .user = "orvasta", .mode = 0750, .owner = false, .inGroup = true},
       "; the socket's mode 0750 does not let its group redis write to it (unixsocketperm 770 "
       "does)"},
      {"in the group, which may write",
       {.group = "redis", .user = "orvasta", .mode = 0770, .owner = false, .inGroup = true},
       ""},
      {"the owner",
       {.group = "redis", .user = "redis", .mode = 0700, .owner = true, .inGroup = false},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SocketGroupHint(c.access), c.want);
  }
}

// The hint reads the socket's group and the process's own. Root may connect to any socket, so
// the refusal itself cannot be made here; the look-up can, with a socket handed to a group
// that the test process is not in.
TEST(SocketGroupHintTest, LooksUpTheSocketsGroupAndTheProcesssUser) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to hand a socket to another group";
  }
  const std::string dir = testing::TempDir("qz-sockperm-");
  const std::string path = dir + "/redis.sock";
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Copies at most one byte less than the field holds; as addr starts out zeroed, the path always
  // ends in a null byte.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  // Binding is enough to create the socket file. Nothing listens on it, since the hint is about
  // the file's group and mode and not about a connection.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // A group number that names no group and that the test process does not have.
  constexpr gid_t kStrangerGroup = 54321;
  // The owner is changed along with the group: were root still the owner, the hint would be empty,
  // as in the owner case above.
  ASSERT_EQ(::chown(path.c_str(), 54321, kStrangerGroup), 0);
  // Set explicitly, because the mode that bind gives the file depends on the umask of the test
  // process.
  ASSERT_EQ(::chmod(path.c_str(), 0770), 0);
  EXPECT_EQ(SocketPermissionHint(path),
            "; the socket's group is 54321, which the agent's user root is not in: add root to "
            "it (adduser root 54321) and restart the agent");
  // In the socket's group, the mode decides.
  ASSERT_EQ(::chown(path.c_str(), 54321, ::getegid()), 0);
  // Now the process is in the group but still not the owner, and 0750 lacks the group's write bit,
  // so the hint turns from membership to the mode.
  ASSERT_EQ(::chmod(path.c_str(), 0750), 0);
  EXPECT_THAT(SocketPermissionHint(path), HasSubstr("the socket's mode 0750 does not let"));
  // A path that does not exist gives no hint, so there is nothing misleading to add to the connect
  // error.
  EXPECT_EQ(SocketPermissionHint(dir + "/missing.sock"), "");
  ::close(fd);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qz::redis_metrics
