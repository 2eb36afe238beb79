// The whole agent against a real redis-server, an aggregator sink (UDP, or a local socket that
// does not take connections at first) and the fake service API:
// samples every second, setting changes and restarts as events, secrets kept out of the log,
// every way into a server (Unix socket, TLS, client certificates, ACL users), and a clean stop
// on SIGTERM, with the samples still waiting for the aggregator delivered,
// also when the stop request comes before the agent's tasks have started.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "core/aggregator/decode.h"
#include "core/chans/chans.h"
#include "qz_status/status_tool.h"
#include "support/aggregator_sink.h"
#include "support/child_process.h"
#include "support/fake_api.h"
#include "support/redis_server.h"
#include "support/secrets.h"
#include "support/status_samples.h"
#include "support/test_certs.h"

namespace qz::redis_metrics {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

class AgentTest : public ::testing::Test {
 protected:
  AgentTest() : dir_(testing::TempDir("qz-e2e-")) {}
  ~AgentTest() override { std::filesystem::remove_all(dir_); }

  // Starts the agent against `server`, finding it through the binding option.
  std::unique_ptr<testing::ChildProcess> startAgent(const testing::RedisServer& server,
                                                    std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--api-token=e2e-token",
                                     "--host-id=77",
                                     "--api-uri=" + api_.BaseURI(),
                                     "--aggr-uri=" + sink_.Address(),
                                     "--binding=127.0.0.1:" + std::to_string(server.Port()),
                                     "--log-type=stderr",
                                     "--lock-dir=" + dir_,
                                     "--run-dir=" + dir_ + "/run",
                                     "--config-file=",
                                     "--vars-freq=1"};
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<testing::ChildProcess>(QZ_AGENT_BINARY, args);
  }

  // A whole status sample, its points by name.
  std::map<std::string, telemetry::Specimen> awaitStatusSample() {
    return testing::AwaitStatusSample(sink_, 77);
  }

  // Waits for an event posted to the API whose body contains `text`.
  std::string awaitEvent(const std::string& text, std::chrono::seconds limit = 30s) {
    if (auto body = api_.AwaitEvent(text, limit)) {
      return *body;
    }
    ADD_FAILURE() << "no event with " << text;
    return "";
  }

  // Waits for a request to a path that ends with `suffix`.
  bool awaitRequestTo(const std::string& suffix, std::chrono::seconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (size_t n = 1; std::chrono::steady_clock::now() < deadline; ++n) {
      auto r = api_.AwaitRequest(n, std::chrono::duration_cast<std::chrono::milliseconds>(
                                        deadline - std::chrono::steady_clock::now()));
      if (!r) {
        return false;
      }
      if (r->Path.ends_with(suffix)) {
        return true;
      }
    }
    return false;
  }

  // Hands out `creds` as the host's stored credentials.
  void storeCredentials(const nlohmann::json& creds) {
    api_.SetHandler([body = creds.dump()](const testing::RecordedRequest& r) {
      if (r.Path.ends_with("/credentials")) {
        return testing::FakeReply{.Status = 200, .Body = body,
                                  .Headers = {{"X-Qz-Meta-Credential-Type", "host"}}};
      }
      return testing::FakeReply{.Status = 200, .Body = "{}"};
    });
  }

  // Runs the agent with stored credentials `creds` for `server` until metrics have reached the
  // aggregator and the server's settings the API (or, with `awaitInLog`, until the log holds
  // that text instead); then stops it. The log names the way in that worked and holds no
  // secret. Returns the log.
  std::string collectThrough(const testing::RedisServer& server, const nlohmann::json& creds,
                             const std::string& wayIn, const std::string& awaitInLog = "") {
    storeCredentials(creds);
    auto agent = startAgent(server);
    awaitStatusSample();
    if (awaitInLog.empty()) {
      EXPECT_TRUE(awaitRequestTo("/variables")) << agent->Stderr();
    } else {
      EXPECT_TRUE(agent->WaitForStderr(awaitInLog)) << agent->Stderr();
    }
    agent->Signal(SIGTERM);
    EXPECT_EQ(agent->Wait(10s), 0);
    const std::string log = agent->Stderr();
    EXPECT_THAT(log, HasSubstr("authenticated with creds " + wayIn + "\n"));
    const std::string pass = creds.value("pass", "");
    testing::ExpectNoSecrets("the log", log, {"e2e-token", pass});
    return log;
  }

  // Certificates of a test CA, made when a test first needs them.
  testing::TestCerts& certs() {
    if (!certs_) {
      certs_ = std::make_unique<testing::TestCerts>();
    }
    return *certs_;
  }
  nlohmann::json tlsCredentials(const testing::RedisServer& server) {
    return {{"host", "127.0.0.1"},
            {"port", std::to_string(server.Port())},
            {"tls", "true"},
            {"tls-ca-file", certs().Path("ca.pem")}};
  }

  std::string dir_;
  testing::UdpSink sink_;
  testing::FakeApi api_;
  std::unique_ptr<testing::TestCerts> certs_;
};

// A user that may run exactly the agent's commands, or all of them but CONFIG.
std::vector<std::string> aclUser(bool config) {
  std::vector<std::string> args = {"--user", "mon", "on", ">mon-s3cret", "-@all", "+ping", "+info"};
  if (config) {
    args.push_back("+config|get");
  }
  // The default user needs a password of its own, so that only the ACL user gets in.
  args.insert(args.end(), {"--requirepass", "default-s3cret"});
  return args;
}

TEST_F(AgentTest, CollectsFromAServerOnlyOnAUnixSocket) {
  testing::RedisServer server(testing::RedisServer::Listen::kUnixSocket, {});
  collectThrough(server, {{"socket", server.SocketPath()}}, ":***@unix:" + server.SocketPath() + "/");
}

TEST_F(AgentTest, CollectsFromAServerOnlyOnATlsPort) {
  testing::RedisServer server(testing::RedisServer::Listen::kTlsPort, certs().ServerArgs());
  collectThrough(server, tlsCredentials(server),
                 ":***@tls://127.0.0.1:" + std::to_string(server.Port()) + "/");
}

TEST_F(AgentTest, CollectsFromATlsServerThatAsksForClientCertificates) {
  testing::RedisServer server(testing::RedisServer::Listen::kTlsPort, certs().ServerArgs("server", true));
  nlohmann::json creds = tlsCredentials(server);
  creds["tls-cert-file"] = certs().Path("client.pem");
  creds["tls-key-file"] = certs().Path("client.key");
  collectThrough(server, creds, ":***@tls://127.0.0.1:" + std::to_string(server.Port()) + "/");
}

TEST_F(AgentTest, CollectsAsAnAclUserWithExactlyTheAgentsCommands) {
  testing::RedisServer server(aclUser(/*config=*/true));
  const std::string log = collectThrough(
      server,
      {{"host", "127.0.0.1"}, {"port", std::to_string(server.Port())}, {"user", "mon"},
       {"pass", "mon-s3cret"}},
      "mon:****@127.0.0.1:" + std::to_string(server.Port()) + "/");
  EXPECT_THAT(log, Not(HasSubstr("NOPERM")));
}

TEST_F(AgentTest, AnAclUserWithoutConfigStillSendsStatusAndSaysWhatToGrant) {
  testing::RedisServer server(aclUser(/*config=*/false));
  const std::string log = collectThrough(
      server,
      {{"host", "127.0.0.1"}, {"port", std::to_string(server.Port())}, {"user", "mon"},
       {"pass", "mon-s3cret"}},
      "mon:****@127.0.0.1:" + std::to_string(server.Port()) + "/",
      "Redis user may not read the server's settings");
  const std::string warning = "Redis user may not read the server's settings";
  ASSERT_THAT(log, HasSubstr(warning));
  EXPECT_EQ(log.find(warning), log.rfind(warning)) << "warned more than once";
  EXPECT_THAT(log, HasSubstr("grant it with the ACL rule +config|get"));
  for (const auto& r : api_.Requests()) {
    EXPECT_FALSE(r.Path.ends_with("/variables"));
  }
}

TEST_F(AgentTest, CollectsReportsChangesAndRestartsAndStopsCleanly) {
  testing::RedisServer server;
  api_.SetHandler([](const testing::RecordedRequest& r) {
    return r.Path.ends_with("/credentials") ? testing::FakeReply{.Status = 404}
                                            : testing::FakeReply{.Status = 200, .Body = "{}"};
  });
  auto agent = startAgent(server);
  auto points = awaitStatusSample();
  EXPECT_EQ(points["redis.status.orvasta_faults"].Value, 0);
  EXPECT_EQ(points["redis.status.orvasta_faults"].Type, 'c');
  EXPECT_EQ(points["redis.status.connected_clients"].Type, 'g');
  EXPECT_EQ(points["redis.status.total_commands_processed"].Type, 'd');

  // The settings are changed once the agent has read them a first time: a change before that
  // is part of the first table, not a change.
  ASSERT_TRUE(awaitRequestTo("/variables"));
  server.Cli({"CONFIG", "SET", "maxmemory-policy", "allkeys-lru"});
  EXPECT_THAT(awaitEvent("Database Configuration Change"),
              HasSubstr("maxmemory-policy: 'noeviction' -\\u003e 'allkeys-lru'"))
      << agent->Stderr();

  // Once the agent has seen an uptime of a second or more, a restart shows as a falling uptime.
  for (int i = 0; i < 30 && awaitStatusSample()["redis.status.uptime_in_seconds"].Value < 1; ++i) {
  }
  server.Stop();
  server.Start();
  const std::string restart = awaitEvent("Database Server Restart");
  EXPECT_THAT(restart, HasSubstr("\"message\":\"uptime "));
  EXPECT_THAT(restart, HasSubstr("\"level\":\"warn\""));
  awaitStatusSample();  // reconnected by itself

  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(10s), 0);
  EXPECT_THAT(agent->Stderr(),
              HasSubstr("qz-redis-metrics version 1.7.199 exiting on terminated [event:sent] "
                        "[extra:clean]\n"));
  bool shutdownEvent = false;
  bool variablesReport = false;
  for (const auto& r : api_.Requests()) {
    shutdownEvent |= r.Body.find("Agent Shutdown") != std::string::npos;
    variablesReport |= r.Path.ends_with("/variables");
  }
  EXPECT_TRUE(shutdownEvent);
  EXPECT_TRUE(variablesReport);
  testing::ExpectNoSecrets("the log", agent->Stderr(), {"e2e-token"});
  testing::ExpectNoSecrets("standard output", agent->Stdout(), {"e2e-token"});
}

// At rest, once its blocking calls are over (the pools end a thread after 10 idle seconds),
// the agent runs the main thread and the loop's, and a pool thread at most while a call to
// the service is under way: start-up and discovery keep no thread of their own.
TEST_F(AgentTest, AtRestTheAgentRunsAtMostThreeThreads) {
  testing::RedisServer server;
  auto agent = startAgent(server);
  awaitStatusSample();
  const std::string tasks = "/proc/" + std::to_string(agent->Pid()) + "/task";
  const auto threads = [&tasks] {
    return std::distance(std::filesystem::directory_iterator(tasks),
                         std::filesystem::directory_iterator());
  };
  long seen = threads();
  for (int i = 0; i < 60 && seen > 3; ++i) {
    std::this_thread::sleep_for(500ms);
    seen = threads();
  }
  EXPECT_LE(seen, 3);
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(10s), 0);
}

TEST_F(AgentTest, PasswordFromTheApiIsUsedAndNeverLogged) {
  testing::RedisServer server({"--requirepass", "s3cr3t-pass"});
  const std::string creds = "{\"host\":\"127.0.0.1\",\"port\":\"" + std::to_string(server.Port()) +
                            "\",\"pass\":\"s3cr3t-pass\"}";
  api_.SetHandler([creds](const testing::RecordedRequest& r) {
    if (r.Path.ends_with("/credentials")) {
      return testing::FakeReply{.Status = 200, .Body = creds,
                                .Headers = {{"X-Qz-Meta-Credential-Type", "host"}}};
    }
    return testing::FakeReply{.Status = 200, .Body = "{}"};
  });
  auto agent = startAgent(server, {"--log-level=6"});
  awaitStatusSample();
  agent->Signal(SIGINT);
  EXPECT_EQ(agent->Wait(10s), 0);
  EXPECT_THAT(agent->Stderr(), HasSubstr("authenticated with creds"));
  EXPECT_THAT(agent->Stderr(), HasSubstr("exiting on interrupt"));
  testing::ExpectNoSecrets("the log", agent->Stderr(), {"s3cr3t-pass", "e2e-token"});
  testing::ExpectNoSecrets("standard output", agent->Stdout(), {"s3cr3t-pass", "e2e-token"});
}

TEST_F(AgentTest, ServerWithoutConfigCommandStillSendsStatus) {
  testing::RedisServer server({"--rename-command", "CONFIG", ""});
  auto agent = startAgent(server);
  awaitStatusSample();
  awaitStatusSample();
  EXPECT_TRUE(agent->WaitForStderr("unknown command"));
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(10s), 0);
  for (const auto& r : api_.Requests()) {
    EXPECT_FALSE(r.Path.ends_with("/variables"));
  }
}

// Samples the agent made while the aggregator was not reading still reach it when the agent
// is told to stop: the shutdown waits for the sender to hand everything queued to the socket,
// the missed-tick monitor's last sample (taken once the ticker has stopped) included, before
// the agent ends. (An aggregator that takes no connection at all costs the samples: the dial
// gives up after a second.)
TEST_F(AgentTest, LastSamplesReachTheAggregatorOnSigterm) {
  testing::RedisServer server;
  api_.SetHandler([](const testing::RecordedRequest& r) {
    return r.Path.ends_with("/credentials") ? testing::FakeReply{.Status = 404}
                                            : testing::FakeReply{.Status = 200, .Body = "{}"};
  });
  testing::UnixSink held(dir_ + "/aggr.sock");
  held.Pause();
  auto agent = startAgent(server, {"--aggr-uri=" + held.Path()});
  // Two status samples made (the collector's last OK moved on), and so waiting in the agent:
  // the agent offers no moment to wait for, so its status socket is asked again.
  const std::string statusSocket = dir_ + "/run/status/qz-redis-metrics_77";
  std::set<int64_t> statusTicks;
  for (int i = 0; i < 300 && statusTicks.size() < 2; ++i) {
    if (auto reply = status_tool::Query(statusSocket, 2s)) {
      const nlohmann::json j = nlohmann::json::parse(*reply);
      for (const auto& t : j["tasks"]) {
        if (t["name"] == "getStatus" && t["last_ok"].is_number()) {
          statusTicks.insert(t["last_ok"].get<int64_t>());
        }
      }
    }
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(statusTicks.size(), 2u) << agent->Stderr();

  const auto signalled = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  agent->Signal(SIGTERM);
  ASSERT_EQ(agent->Wait(20s), 0);
  held.Resume();
  const std::string log = agent->Stderr();
  EXPECT_THAT(log, HasSubstr("exiting on terminated [event:sent] [extra:clean]\n"));
  EXPECT_THAT(log, Not(HasSubstr("panic")));

  const std::string bytes = held.WaitForEnd();
  std::set<uint32_t> statusSeconds;
  std::set<uint32_t> monitorSeconds;
  for (std::string_view rest = bytes; !rest.empty();) {
    size_t used = 0;
    auto packet = aggregator::DecodePacket(rest, &used);
    ASSERT_TRUE(packet) << packet.error().Message();
    rest.remove_prefix(used);
    for (const auto& r : packet->Records) {
      if (r.Name == "redis.status.uptime_in_seconds") {
        statusSeconds.insert(packet->Timestamp);
      } else if (r.Name == "agents.qz_redis_metrics.dropped_ticks") {
        monitorSeconds.insert(packet->Timestamp);
      }
    }
  }
  EXPECT_GE(statusSeconds.size(), 2u);
  ASSERT_FALSE(monitorSeconds.empty());
  // The monitor's last sample is stamped once the ticker has stopped.
  EXPECT_GE(*monitorSeconds.rbegin(), signalled);
}

// A stop request that comes while the service has not answered start-up's first check-in
// (after termination handling has started, while the companion tasks start and connecting
// begins beside that call) ends the agent cleanly: the shutdown hook finishes, nothing is left
// running that fails, and the status socket is not left behind.
TEST_F(AgentTest, TerminationWhileTheFirstCheckinIsHeldEndsCleanly) {
  testing::RedisServer server;
  // Shared with the fake API's threads, which may outlive this function's frame.
  const auto checkinHeld = std::make_shared<chans::Signal>();
  const auto shutdownAnnounced = std::make_shared<chans::Signal>();
  api_.SetHandler([checkinHeld, shutdownAnnounced](const testing::RecordedRequest& r) {
    if (r.Path.ends_with("/checkin") && checkinHeld->Close()) {
      // The first check-in is answered only once the agent has begun to shut down.
      shutdownAnnounced->WaitUntil(std::chrono::steady_clock::now() + 30s);
    } else if (r.Path.ends_with("/events") && r.Body.find("Agent Shutdown") != std::string::npos) {
      shutdownAnnounced->Close();
    }
    return r.Path.ends_with("/credentials") ? testing::FakeReply{.Status = 404}
                                            : testing::FakeReply{.Status = 200, .Body = "{}"};
  });
  auto agent = startAgent(server);
  checkinHeld->Wait();
  agent->Signal(SIGTERM);
  ASSERT_EQ(agent->Wait(20s), 0) << agent->Stderr();
  const std::string log = agent->Stderr();
  EXPECT_THAT(log, HasSubstr("exiting on terminated [event:sent] [extra:clean]\n"));
  for (const char* bad : {"[FATAL]", "panic", "[robustly]", "terminate called"}) {
    EXPECT_THAT(log, Not(HasSubstr(bad))) << bad;
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/run/status/qz-redis-metrics_77"));
}

}  // namespace
}  // namespace qz::redis_metrics
