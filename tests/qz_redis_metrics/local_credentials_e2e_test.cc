// The agent binary with its Redis credentials given on the host through systemd's credentials
// (a file in the directory of CREDENTIALS_DIRECTORY) against real redis-servers that want
// them, while the service API has no useful answer for credentials: the samples reach the
// aggregator, the service is never asked for credentials, and no secret reaches the log. A
// file that cannot be used stops the agent at start-up, naming the file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "core/aggregator/decode.h"
#include "support/aggregator_sink.h"
#include "support/child_process.h"
#include "support/fake_api.h"
#include "support/redis_server.h"
#include "support/secrets.h"
#include "support/test_certs.h"

namespace qz::redis_metrics {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using Env = std::map<std::string, std::optional<std::string>>;

constexpr const char* kToken = "e2e-local-token";
constexpr const char* kPassword = "local-s3cret-pw";
constexpr const char* kUserPassword = "mon-local-s3cret";

class LocalCredentialsTest : public ::testing::Test {
 protected:
  LocalCredentialsTest() : dir_(testing::TempDir("qz-localcreds-")), creds_(dir_ + "/creds") {
    std::filesystem::create_directory(creds_);
    // Whatever the agent asks the service for credentials, the answer is of no use.
    api_.SetHandler([](const testing::RecordedRequest& r) {
      if (r.Path.ends_with("/credentials")) {
        return testing::FakeReply{.Status = 500, .Body = "{}"};
      }
      return testing::FakeReply{.Status = 200, .Body = "{}"};
    });
  }
  ~LocalCredentialsTest() override { std::filesystem::remove_all(dir_); }

  // Writes the credentials file as systemd leaves it: readable by its owner alone.
  std::string writeCredentials(const std::string& content) {
    const std::string path = creds_ + "/qz-redis-metrics";
    std::ofstream(path) << content;
    ::chmod(path.c_str(), 0600);
    return path;
  }

  // At DEBUG, so that every line that shows a candidate's credentials is there to be checked.
  std::unique_ptr<testing::ChildProcess> startAgent() {
    return std::make_unique<testing::ChildProcess>(
        QZ_AGENT_BINARY,
        std::vector<std::string>{
            "--api-token=" + std::string(kToken), "--host-id=78", "--api-uri=" + api_.BaseURI(),
            "--aggr-uri=" + sink_.Address(), "--log-type=stderr", "--lock-dir=" + dir_,
            "--run-dir=" + dir_ + "/run", "--log-dir=" + dir_, "--config-file=", "--log-level=6"},
        Env{{"CREDENTIALS_DIRECTORY", creds_}});
  }

  // Waits for a datagram that carries a point of the server's INFO.
  bool awaitStatusPoint() {
    for (int i = 0; i < 100; ++i) {
      auto datagram = sink_.Receive(20s);
      if (!datagram) {
        return false;
      }
      size_t used = 0;
      auto packet = aggregator::DecodePacket(*datagram, &used);
      if (!packet) {
        continue;
      }
      for (const auto& r : packet->Records) {
        if (r.Name == "redis.status.uptime_in_seconds") {
          return true;
        }
      }
    }
    return false;
  }

  size_t credentialRequests() {
    size_t n = 0;
    for (const auto& r : api_.Requests()) {
      n += r.Path.ends_with("/credentials") ? 1 : 0;
    }
    return n;
  }

  std::string dir_;
  std::string creds_;
  testing::UdpSink sink_;
  testing::FakeApi api_;
};

TEST_F(LocalCredentialsTest, EveryWayInThroughTheFileWithoutAskingTheService) {
  testing::RedisServer password({"--requirepass", kPassword});
  testing::RedisServer acl({"--user", "mon", "on", std::string(">") + kUserPassword, "-@all",
                            "+ping", "+info", "+config|get", "--requirepass", kPassword});
  testing::RedisServer socket(testing::RedisServer::Listen::kUnixSocket,
                              {"--requirepass", kPassword});
  // TLS with a client certificate, the files handed over as LoadCredential= does: copies in the
  // credentials directory, named in the file.
  testing::TestCerts certs;
  std::vector<std::string> tlsArgs = certs.ServerArgs("server", true);
  tlsArgs.insert(tlsArgs.end(), {"--requirepass", kPassword});
  testing::RedisServer tls(testing::RedisServer::Listen::kTlsPort, tlsArgs);
  for (const char* f : {"ca.pem", "client.pem", "client.key"}) {
    std::filesystem::copy_file(certs.Path(f), creds_ + "/redis-" + f);
  }
  struct Case {
    const char* name;
    nlohmann::json creds;
    std::string wayIn;
  };
  const Case cases[] = {
      // A port written as a JSON number reads as its digits.
      {"a password",
       {{"host", "127.0.0.1"}, {"port", password.Port()}, {"pass", kPassword}, {"db", "3"}},
       ":****@127.0.0.1:" + std::to_string(password.Port()) + "/"},
      {"an ACL user",
       {{"host", "127.0.0.1"},
        {"port", std::to_string(acl.Port())},
        {"user", "mon"},
        {"pass", kUserPassword}},
       "mon:****@127.0.0.1:" + std::to_string(acl.Port()) + "/"},
      {"a Unix socket",
       {{"socket", socket.SocketPath()}, {"pass", kPassword}},
       ":****@unix:" + socket.SocketPath() + "/"},
      // A boolean reads as its word.
      {"TLS with a client certificate",
       {{"host", "127.0.0.1"},
        {"port", std::to_string(tls.Port())},
        {"pass", kPassword},
        {"tls", true},
        {"tls-ca-file", creds_ + "/redis-ca.pem"},
        {"tls-cert-file", creds_ + "/redis-client.pem"},
        {"tls-key-file", creds_ + "/redis-client.key"}},
       ":****@tls://127.0.0.1:" + std::to_string(tls.Port()) + "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = writeCredentials(c.creds.dump());
    auto agent = startAgent();
    EXPECT_TRUE(awaitStatusPoint()) << agent->Stderr();
    EXPECT_TRUE(agent->WaitForStderr("authenticated with creds " + c.wayIn + "\n"))
        << agent->Stderr();
    // The service has been reached meanwhile (the start-up check-in), but never asked for
    // credentials.
    EXPECT_GT(api_.RequestCount(), 0u);
    EXPECT_EQ(credentialRequests(), 0u);
    agent->Signal(SIGTERM);
    EXPECT_EQ(agent->Wait(10s), 0);
    const std::string log = agent->Stderr();
    EXPECT_THAT(log, HasSubstr("] using the Redis credentials given on the host in " + file +
                               "; the service is not asked for them\n"));
    EXPECT_THAT(log, HasSubstr("[DEBUG] pid[" + std::to_string(agent->Pid()) +
                               "] trying credentials: map[string]string{"));
    testing::ExpectNoSecrets("the log", log, {kToken, kPassword, kUserPassword});
    testing::ExpectNoSecrets("standard output", agent->Stdout(),
                             {kToken, kPassword, kUserPassword});
    while (sink_.Receive(10ms)) {
    }
  }
}

// The service takes every request and answers none: the agent waits for the stored
// configuration no longer than its time-out, and then connects with the credentials of the
// file, never asking the service for them.
TEST_F(LocalCredentialsTest, ConnectsWhileTheServiceAnswersNothing) {
  testing::RedisServer server({"--requirepass", kPassword});
  api_.SetReply({.Status = 200, .Body = "{}", .Delay = 90s});
  writeCredentials(nlohmann::json{
      {"host", "127.0.0.1"}, {"port", std::to_string(server.Port())}, {"pass", kPassword}}
                       .dump());
  auto agent = startAgent();
  // The stored configuration's fetch takes its whole time-out (30 s) first.
  bool sampled = false;
  for (int i = 0; i < 3 && !sampled; ++i) {
    sampled = awaitStatusPoint();
  }
  EXPECT_TRUE(sampled) << agent->Stderr();
  EXPECT_EQ(credentialRequests(), 0u);
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(10s), 0);
  testing::ExpectNoSecrets("the log", agent->Stderr(), {kToken, kPassword});
}

// A failed round with credentials from the host is reported as one with credentials entered
// for the host, and the rounds go on without asking the service.
TEST_F(LocalCredentialsTest, AWrongPasswordIsReportedAsHostCredentials) {
  testing::RedisServer server({"--requirepass", kPassword});
  writeCredentials(nlohmann::json{
      {"host", "127.0.0.1"}, {"port", std::to_string(server.Port())}, {"pass", "not-the-password"}}
                       .dump());
  auto agent = startAgent();
  bool reported = false;
  for (size_t n = 1; !reported; ++n) {
    auto r = api_.AwaitRequest(n, 20s);
    ASSERT_TRUE(r) << agent->Stderr();
    reported = r->Path.ends_with("/events") &&
               r->Body.find(
                   "Could not connect to database using provided Host credentials: "
                   "WRONGPASS") != std::string::npos;
  }
  EXPECT_EQ(credentialRequests(), 0u);
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(10s), 0);
  testing::ExpectNoSecrets("the log", agent->Stderr(), {kToken, "not-the-password"});
}

// A line feed in a text the agent reports (here a CA file's name) stays one log line, written
// as "\n", while the event the service gets keeps the text as it is.
TEST_F(LocalCredentialsTest, ALineFeedIsEscapedInTheLogAndKeptInTheEvent) {
  testing::RedisServer server;
  const std::string caFile = dir_ + "/no\n2027/01/04 12:00:00 [INFO] forged.pem";
  writeCredentials(nlohmann::json{
      {"host", "127.0.0.1"},
      {"port", std::to_string(server.Port())},
      {"tls", "true"},
      {"tls-ca-file",
       caFile}}.dump());
  auto agent = startAgent();
  std::string message;
  for (size_t n = 1; message.empty(); ++n) {
    auto r = api_.AwaitRequest(n, 20s);
    ASSERT_TRUE(r) << agent->Stderr();
    if (r->Path.ends_with("/events")) {
      const auto body = nlohmann::json::parse(r->Body, nullptr, false);
      const auto it = body.is_object() ? body.find("message") : body.end();
      if (it != body.end() && it->is_string() &&
          it->get<std::string>().find("Could not connect") != std::string::npos) {
        message = it->get<std::string>();
      }
    }
  }
  EXPECT_THAT(message, HasSubstr("tls: CA file " + caFile + ": No such file or directory"));
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(10s), 0);
  std::string escaped = caFile;
  escaped.replace(escaped.find('\n'), 1, "\\n");
  EXPECT_THAT(agent->Stderr(), HasSubstr(escaped + ": No such file or directory"));
  EXPECT_THAT(agent->Stderr(), ::testing::Not(HasSubstr("\n2027/01/04 12:00:00 [INFO] forged")));
}

// An empty object, like no file at all, leaves the credentials to the service.
TEST_F(LocalCredentialsTest, AnEmptyObjectLeavesTheCredentialsToTheService) {
  writeCredentials("{}\n");
  auto agent = startAgent();
  bool asked = false;
  for (size_t n = 1; !asked; ++n) {
    auto r = api_.AwaitRequest(n, 20s);
    ASSERT_TRUE(r) << agent->Stderr();
    asked = r->Path.ends_with("/credentials");
  }
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(10s), 0);
  EXPECT_THAT(agent->Stderr(), ::testing::Not(HasSubstr("given on the host")));
}

// An agent whose user may not connect to the server's socket says which group to join. Root
// may connect to any socket, so the agent runs as the user nobody here.
TEST_F(LocalCredentialsTest, ASocketTheUserMayNotUseNamesTheGroupToJoin) {
  const struct passwd* nobody = ::getpwnam("nobody");
  if (::geteuid() != 0 || nobody == nullptr || !std::filesystem::exists("/usr/bin/setpriv")) {
    GTEST_SKIP() << "needs root, the user nobody and setpriv";
  }
  testing::RedisServer server(testing::RedisServer::Listen::kUnixSocket, {});
  const std::string socket = server.SocketPath();
  // The way to the socket is open; the socket itself (root's, group root) is not writable by
  // others.
  ASSERT_EQ(::chmod(std::filesystem::path(socket).parent_path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(socket.c_str(), 0750), 0);
  const std::string file = writeCredentials(nlohmann::json{{"socket", socket}}.dump());
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  ASSERT_EQ(::chmod(creds_.c_str(), 0755), 0);
  ASSERT_EQ(::chown(dir_.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  testing::ChildProcess agent(
      "/usr/bin/setpriv",
      {"--reuid=" + std::to_string(nobody->pw_uid), "--regid=" + std::to_string(nobody->pw_gid),
       "--clear-groups", QZ_AGENT_BINARY, "--api-token=" + std::string(kToken), "--host-id=79",
       "--api-uri=" + api_.BaseURI(), "--aggr-uri=" + sink_.Address(), "--log-type=stderr",
       "--lock-dir=" + dir_, "--run-dir=" + dir_ + "/run", "--log-dir=" + dir_, "--config-file="},
      Env{{"CREDENTIALS_DIRECTORY", creds_}});
  const std::string want = "] connection failed for :***@unix:" + socket +
                           "/ with *net.OpError: dial unix " + socket +
                           ": connect: permission denied; the socket's group is root, which the "
                           "agent's user nobody is not in: add nobody to it (adduser nobody "
                           "root) and restart the agent; will try up to 0 variations to find "
                           "usable connection parameters\n";
  EXPECT_TRUE(agent.WaitForStderr(want)) << agent.Stderr();
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(10s), 0);
}

TEST_F(LocalCredentialsTest, AFileThatCannotBeUsedStopsTheAgentNamingIt) {
  const std::string path = creds_ + "/qz-redis-metrics";
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string reason;
  };
  const Case cases[] = {
      {"not JSON", [&] { writeCredentials(std::string(R"({"pass": )") + kPassword + "}"); },
       "not valid JSON at line 1, column 10"},
      {"a list as a value",
       [&] { writeCredentials(std::string(R"({"pass": [")") + kPassword + "\"]}"); },
       "the value of \"pass\" is a list, not text"},
      {"a directory",
       [&] {
         std::filesystem::remove_all(path);
         std::filesystem::create_directory(path);
       },
       "not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(path);
    c.make();
    auto agent = startAgent();
    EXPECT_EQ(agent->Wait(), 1);
    EXPECT_THAT(agent->Stderr(), HasSubstr("[FATAL] pid[" + std::to_string(agent->Pid()) +
                                           "] credentials file " + path + ": " + c.reason + "\n"));
    EXPECT_EQ(credentialRequests(), 0u);
    testing::ExpectNoSecrets("the log", agent->Stderr(), {kToken, kPassword});
  }
}

}  // namespace
}  // namespace qz::redis_metrics
