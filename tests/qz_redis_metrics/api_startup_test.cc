// The agent binary's conversation with the service API during start-up and shutdown: the
// stored configuration, the configuration report, the first check-in and the start-up event
// in that order; the shutdown event and the closing line on SIGTERM; and a start-up that goes
// on when the API cannot be reached. The API is the fake one; nothing else is faked.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <nlohmann/json.hpp>

#include "support/aggregator_sink.h"
#include "support/child_process.h"
#include "support/fake_api.h"
#include "support/redis_server.h"
#include "support/secrets.h"

namespace qz::redis_metrics {
namespace {

using namespace std::chrono_literals;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using Env = std::map<std::string, std::optional<std::string>>;
using Json = nlohmann::json;

constexpr const char* kToken = "tok-Secret-4711";
constexpr const char* kAgentPath = "/api/v2/hosts/7/agents/qz-redis-metrics";
// The closing line of a clean stop: the event was sent and the shutdown hook finished.
constexpr const char* kExitingSent =
    "\\] qz-redis-metrics version 1\\.7\\.199 exiting on terminated \\[event:sent\\] "
    "\\[extra:clean\\]\n";

Json bodyOf(const testing::RecordedRequest& r) { return Json::parse(r.Body, nullptr, false); }

bool isEvent(const testing::RecordedRequest& r, const std::string& type) {
  if (r.Path != "/api/v2/events") {
    return false;
  }
  const Json body = bodyOf(r);
  return body.is_object() && body.value("type", "") == type;
}

// Waits for the first request, in arrival order, that `match` accepts.
std::optional<testing::RecordedRequest> awaitRequest(
    testing::FakeApi& api, const std::function<bool(const testing::RecordedRequest&)>& match) {
  for (std::size_t n = 1;; ++n) {
    auto r = api.AwaitRequest(n, 30s);
    if (!r || match(*r)) {
      return r;
    }
  }
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++n;
  }
  return n;
}

// A loopback port that refuses connections: bound once, then released.
int refusedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return 0;
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

class ApiStartupTest : public ::testing::Test {
 protected:
  ApiStartupTest() : dir_(testing::TempDir("qz-api-startup-")) {}
  ~ApiStartupTest() override { std::filesystem::remove_all(dir_); }

  std::vector<std::string> args(const std::string& apiUri, std::vector<std::string> extra = {}) {
    std::vector<std::string> a = {"--api-token=" + std::string(kToken),
                                  "--host-id=7",
                                  "--api-uri=" + apiUri,
                                  "--log-type=stderr",
                                  "--lock-dir=" + dir_ + "/lock",
                                  "--log-dir=" + dir_ + "/log",
                                  "--run-dir=" + dir_ + "/run",
                                  "--config-file="};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }

  // Answers the stored-configuration fetch with `stored` and everything else with 200.
  void storeConfig(const std::string& stored) {
    api_.SetHandler([stored](const testing::RecordedRequest& r) {
      if (r.Method == "GET" && r.Path == std::string(kAgentPath) + "/config") {
        return testing::FakeReply{.Body = stored};
      }
      return testing::FakeReply{};
    });
  }

  std::string dir_;
  testing::FakeApi api_;
};

// With the hidden option "profiling" the agent profiles itself on its task loop and posts
// each interval's CPU profile to the service, and still stops cleanly on SIGTERM.
TEST_F(ApiStartupTest, PostsACpuProfileEveryInterval) {
  storeConfig(R"({"aggr-uri": "127.0.0.1:9"})");
  testing::ChildProcess agent(QZ_AGENT_BINARY, args(api_.BaseURI(), {"--profiling=cpu/1s"}));
  const std::string profilePath = std::string(kAgentPath) + "/profiles/cpu";
  const auto profile = awaitRequest(
      api_, [&profilePath](const auto& r) { return r.Method == "POST" && r.Path == profilePath; });
  ASSERT_TRUE(profile) << agent.Stderr();
  // The profile goes as a JSON string of its bytes in base64.
  const Json body = bodyOf(*profile);
  ASSERT_TRUE(body.is_string()) << profile->Body;
  EXPECT_FALSE(body.get<std::string>().empty());
  EXPECT_TRUE(agent.WaitForStderr("sent profile OK\n")) << agent.Stderr();
  EXPECT_THAT(agent.Stderr(), HasSubstr("] will send cpu profile every 1s\n"));
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0);
  EXPECT_THAT(agent.Stderr(), ContainsRegex(kExitingSent));
}

TEST_F(ApiStartupTest, TalksToTheApiInOrderAndAnnouncesItsStop) {
  storeConfig(R"({"aggr-uri": "127.0.0.1:9"})");
  testing::ChildProcess agent(QZ_AGENT_BINARY, args(api_.BaseURI()));
  ASSERT_TRUE(awaitRequest(api_, [](const auto& r) { return isEvent(r, "Agent Startup"); }));
  // The stored configuration is asked for first, and waited for; the report, the first
  // check-in and the startup event follow in that order on a task of their own, beside which
  // the check-in loop may send a check-in of its own.
  const auto all = api_.Requests();
  const auto indexOf = [&](size_t from,
                           const std::function<bool(const testing::RecordedRequest&)>& match) {
    for (size_t i = from; i < all.size(); ++i) {
      if (match(all[i])) {
        return i;
      }
    }
    return all.size();
  };
  const size_t reportAt = indexOf(0, [](const auto& r) { return r.Method == "PUT"; });
  const size_t checkinAt = indexOf(
      reportAt + 1, [](const auto& r) { return r.Path == std::string(kAgentPath) + "/checkin"; });
  const size_t eventAt = indexOf(0, [](const auto& r) { return isEvent(r, "Agent Startup"); });
  ASSERT_LT(reportAt, checkinAt);
  ASSERT_LT(checkinAt, eventAt);
  ASSERT_LT(eventAt, all.size());
  const std::vector<testing::RecordedRequest> first = {all[0], all[reportAt], all[checkinAt],
                                                       all[eventAt]};

  EXPECT_EQ(first[0].Method, "GET");
  EXPECT_EQ(first[0].Path, std::string(kAgentPath) + "/config");

  EXPECT_EQ(first[1].Method, "PUT");
  EXPECT_EQ(first[1].Path, std::string(kAgentPath) + "/config/current");
  EXPECT_EQ(first[1].Query, "version=1");
  const Json report = bodyOf(first[1]);
  ASSERT_TRUE(report.contains("Elems")) << first[1].Body;
  const Json& elems = report["Elems"];
  // The token is flagged and never sent; hidden, built-in and collector options are listed;
  // a stored value shows where no local source set the option.
  EXPECT_EQ(elems["api-token"], (Json{{"Value", "****"}, {"Sensitive", true}}));
  EXPECT_EQ(elems["proxy-uri"], (Json{{"Value", ""}, {"Sensitive", true}}));
  EXPECT_EQ(elems["host-id"], (Json{{"Value", "7"}, {"Sensitive", false}}));
  EXPECT_EQ(elems["robust-rate"]["Value"], "1");
  EXPECT_EQ(elems["aggr-uri"]["Value"], "127.0.0.1:9");
  for (const char* name : {"config-file", "version", "help", "h", "help-secret", "profiling",
                           "info-freq", "vars-freq", "max-important-sample-length"}) {
    EXPECT_TRUE(elems.contains(name)) << name;
  }

  EXPECT_EQ(first[2].Method, "POST");
  EXPECT_EQ(first[2].Path, std::string(kAgentPath) + "/checkin");
  const Json status = bodyOf(first[2]);
  EXPECT_EQ(status["pid"], agent.Pid());
  EXPECT_EQ(status["version"], "1.7.199");
  EXPECT_THAT(status["sha"].get<std::string>(), MatchesRegex("[0-9a-f]{40}"));
  // The first check-in follows the set-up at once.
  EXPECT_LE(status["started"].get<uint32_t>(), status["ts"].get<uint32_t>());
  EXPECT_LE(status["ts"].get<uint32_t>() - status["started"].get<uint32_t>(), 2u);
  EXPECT_TRUE(status["tasks"].is_array());

  ASSERT_TRUE(isEvent(first[3], "Agent Startup")) << first[3].Body;
  EXPECT_EQ(bodyOf(first[3])["message"], "qz-redis-metrics starting version 1.7.199");
  EXPECT_EQ(bodyOf(first[3])["host"], 7);

  for (const auto& r : first) {
    EXPECT_EQ(r.Header("Authorization"), "Bearer " + std::string(kToken)) << r.Path;
  }

  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0);
  const auto shutdown =
      awaitRequest(api_, [](const auto& r) { return isEvent(r, "Agent Shutdown"); });
  ASSERT_TRUE(shutdown);
  EXPECT_EQ(bodyOf(*shutdown)["message"], "qz-redis-metrics stopped: signal received (terminated)");
  EXPECT_EQ(bodyOf(*shutdown)["level"], "info");
  const std::string log = agent.Stderr();
  EXPECT_THAT(log, HasSubstr("] checkin OK\n"));
  EXPECT_THAT(log, HasSubstr("] sent agent startup event to API\n"));
  EXPECT_THAT(log, HasSubstr("] sending shutdown event\n"));
  EXPECT_THAT(log, ContainsRegex(kExitingSent));
  testing::ExpectNoSecrets("the log", log, {kToken});
  testing::ExpectNoSecrets("standard output", agent.Stdout(), {kToken});
}

// Redis discovery and collection begin while the API holds every call for longer than the
// agent waits for one: a status sample reaches the aggregator long before the first call times
// out. Only what start-up and connecting wait for by design is answered at once when the
// configuration is fetched: the stored configuration, which can change the options (here it
// names the aggregator), and the credentials. Once the API answers again, what start-up tells
// the service arrives in its order: the configuration report (with fetch-config), a check-in,
// the startup event.
class ApiHeldStartupTest : public ApiStartupTest {
 protected:
  void collectsWhileTheApiHolds(bool fetchConfig) {
    testing::RedisServer server;
    testing::UdpSink sink;
    auto holding = std::make_shared<std::atomic<bool>>(true);
    api_.SetHandler(
        [holding, fetchConfig, aggr = sink.Address()](const testing::RecordedRequest& r) {
          if (fetchConfig && r.Method == "GET" && r.Path == std::string(kAgentPath) + "/config") {
            return testing::FakeReply{.Body = Json{{"aggr-uri", aggr}}.dump()};
          }
          if (fetchConfig && r.Method == "GET" && r.Path.ends_with("/credentials")) {
            return testing::FakeReply{.Status = 404};
          }
          // Longer than the agent waits for an answer (30 s).
          return testing::FakeReply{.Delay = *holding ? 40s : 0s};
        });
    std::vector<std::string> extra = {
        "--binding=" + server.Address(),
        "--fetch-config=" + std::string(fetchConfig ? "true" : "false")};
    if (!fetchConfig) {
      extra.push_back("--aggr-uri=" + sink.Address());
    }
    testing::ChildProcess agent(QZ_AGENT_BINARY, args(api_.BaseURI(), extra));

    // Start-up once took a 30-second time-out per call before discovery began; the bound
    // is far below one.
    const auto sampleBy = std::chrono::steady_clock::now() + 15s;
    bool sampled = false;
    while (!sampled && std::chrono::steady_clock::now() < sampleBy) {
      const auto datagram = sink.Receive(std::chrono::duration_cast<std::chrono::milliseconds>(
          sampleBy - std::chrono::steady_clock::now()));
      if (!datagram) {
        break;
      }
      sampled = datagram->find("redis.status.") != std::string::npos;
    }
    ASSERT_TRUE(sampled) << agent.Stderr();

    *holding = false;
    // The calls held so far time out (30 s); the ones after them are answered.
    ASSERT_TRUE(agent.WaitForStderr("sent agent startup event to API\n", 75s)) << agent.Stderr();
    const auto requests = api_.Requests();
    const auto find = [&](size_t from,
                          const std::function<bool(const testing::RecordedRequest&)>& match) {
      for (size_t i = from; i < requests.size(); ++i) {
        if (match(requests[i])) {
          return i;
        }
      }
      return requests.size();
    };
    const auto isReport = [](const testing::RecordedRequest& r) {
      return r.Method == "PUT" && r.Path == std::string(kAgentPath) + "/config/current";
    };
    const auto isCheckin = [](const testing::RecordedRequest& r) {
      return r.Method == "POST" && r.Path == std::string(kAgentPath) + "/checkin";
    };
    const size_t report = find(0, isReport);
    EXPECT_EQ(report < requests.size(), fetchConfig);
    const size_t checkin = find(fetchConfig ? report + 1 : 0, isCheckin);
    const size_t startupEvent =
        find(checkin + 1, [](const auto& r) { return isEvent(r, "Agent Startup"); });
    EXPECT_LT(checkin, requests.size());
    EXPECT_LT(startupEvent, requests.size());
    EXPECT_EQ(find(0, [](const auto& r) { return isEvent(r, "Agent Startup"); }), startupEvent);
    EXPECT_EQ(std::count_if(requests.begin(), requests.end(), isReport), fetchConfig ? 1 : 0);

    agent.Signal(SIGTERM);
    EXPECT_EQ(agent.Wait(), 0);
  }
};

TEST_F(ApiHeldStartupTest, CollectsWhileTheApiHoldsEveryCall) { collectsWhileTheApiHolds(false); }

TEST_F(ApiHeldStartupTest, CollectsWhileTheApiHoldsAllButTheStoredConfiguration) {
  collectsWhileTheApiHolds(true);
}

TEST_F(ApiStartupTest, StoredConfigFillsOnlyWhatNoLocalSourceSet) {
  struct Case {
    std::string name;
    std::vector<std::string> extra;
    Env env;
    std::string reported;  // the reported log-level
  };
  const Case cases[] = {
      {"stored value applies", {}, {}, "3"},
      {"command line wins", {"--log-level=4"}, {}, "4"},
      {"environment wins", {}, {{"QZ_LOG_LEVEL", "4"}}, "4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeApi api;
    api.SetHandler([](const testing::RecordedRequest& r) {
      if (r.Method == "GET" && r.Path == std::string(kAgentPath) + "/config") {
        return testing::FakeReply{.Body = R"({"log-level": "3", "no-such-option": "x"})"};
      }
      return testing::FakeReply{};
    });
    testing::ChildProcess agent(QZ_AGENT_BINARY, args(api.BaseURI(), c.extra), c.env);
    const auto report = awaitRequest(api, [](const auto& r) { return r.Method == "PUT"; });
    ASSERT_TRUE(report);
    EXPECT_EQ(bodyOf(*report)["Elems"]["log-level"]["Value"], c.reported);
    ASSERT_TRUE(awaitRequest(api, [](const auto& r) { return isEvent(r, "Agent Startup"); }));
    agent.Signal(SIGTERM);
    EXPECT_EQ(agent.Wait(), 0);
    // At WARN the start-up and closing lines (INFO) are not written.
    const bool info = c.reported == "4";
    EXPECT_EQ(agent.Stderr().find("on host 7 starting") != std::string::npos, info);
    EXPECT_EQ(agent.Stderr().find("exiting on terminated") != std::string::npos, info);
  }
}

TEST_F(ApiStartupTest, SecondSignalDuringShutdownChangesNothing) {
  std::promise<void> shutdownSeen;
  auto seen = shutdownSeen.get_future();
  std::once_flag once;
  api_.SetHandler([&](const testing::RecordedRequest& r) {
    if (isEvent(r, "Agent Shutdown")) {
      std::call_once(once, [&] { shutdownSeen.set_value(); });
      return testing::FakeReply{.Hang = true};
    }
    return testing::FakeReply{};
  });
  testing::ChildProcess agent(QZ_AGENT_BINARY, args(api_.BaseURI()));
  ASSERT_TRUE(awaitRequest(api_, [](const auto& r) { return isEvent(r, "Agent Startup"); }));
  agent.Signal(SIGTERM);
  ASSERT_EQ(seen.wait_for(30s), std::future_status::ready);
  agent.Signal(SIGTERM);
  agent.Signal(SIGINT);
  // The event call never finishes: the handler waits out its deadline and exits with 0.
  EXPECT_EQ(agent.Wait(), 0);
  const std::string log = agent.Stderr();
  EXPECT_EQ(count(log, " exiting on "), 1u) << log;
  EXPECT_THAT(log, HasSubstr("exiting on terminated [event:timeout] "));
  api_.Stop();
  size_t shutdownEvents = 0;
  for (const auto& r : api_.Requests()) {
    shutdownEvents += isEvent(r, "Agent Shutdown") ? 1 : 0;
  }
  EXPECT_EQ(shutdownEvents, 1u);
}

// A stop request while start-up still waits for an API that never answers (here for the
// stored configuration, before termination handling exists) ends the agent at once, the way
// the signal ends a process that handles none.
TEST_F(ApiStartupTest, StopRequestBeforeTerminationHandlingEndsTheAgentAtOnce) {
  api_.SetReply(testing::FakeReply{.Hang = true});
  for (const int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    testing::ChildProcess agent(QZ_AGENT_BINARY, args(api_.BaseURI()));
    const auto first = api_.AwaitRequest(api_.RequestCount() + 1);
    ASSERT_TRUE(first);
    ASSERT_EQ(first->Path, std::string(kAgentPath) + "/config");
    agent.Signal(sig);
    // The limit only keeps a broken agent from hanging the test: the request to the API
    // alone would hold start-up for far longer.
    EXPECT_EQ(agent.Wait(20s), 128 + sig);
    EXPECT_THAT(agent.Stderr(), Not(HasSubstr(" exiting on ")));
  }
}

// Once termination handling runs, a stop request takes the graceful way even though the API
// never answers: the agent waits out the shutdown deadline, logs its closing line and exits 0.
TEST_F(ApiStartupTest, StopRequestAfterTerminationHandlingStartedIsGraceful) {
  api_.SetReply(testing::FakeReply{.Hang = true});
  testing::ChildProcess agent(QZ_AGENT_BINARY, args(api_.BaseURI(), {"--fetch-config=false"}));
  // Without the stored configuration the first call is the check-in, made after termination
  // handling has started.
  const auto first = api_.AwaitRequest(1);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->Path, std::string(kAgentPath) + "/checkin");
  agent.Signal(SIGINT);
  EXPECT_EQ(agent.Wait(), 0);
  EXPECT_THAT(agent.Stderr(), HasSubstr("] qz-redis-metrics version 1.7.199 exiting on interrupt "
                                        "[event:timeout] [extra:"));
}

TEST_F(ApiStartupTest, StartsAndStopsWhenTheApiCannotBeReached) {
  const int port = refusedPort();
  ASSERT_NE(port, 0);
  testing::ChildProcess agent(QZ_AGENT_BINARY,
                              args("http://127.0.0.1:" + std::to_string(port) + "/api"));
  ASSERT_TRUE(agent.WaitForStderr("could not send agent startup event to API\n"));
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0);
  const std::string log = agent.Stderr();
  for (const std::string line : {"\\[WARN\\] pid\\[[0-9]+\\] failed to get config from the API: "
                                 "Get \"http://127\\.0\\.0\\.1:",
                                 "\\] qz-redis-metrics version 1\\.7\\.199 on host 7 starting ",
                                 "\\[WARN\\] pid\\[[0-9]+\\] can't report config to API: Put ",
                                 "\\[WARN\\] pid\\[[0-9]+\\] checkin failed: Post ",
                                 "\\] could not send shutdown event: Post "}) {
    SCOPED_TRACE(line);
    EXPECT_THAT(log, ContainsRegex(line));
  }
  // The failed call still ended before the deadline.
  EXPECT_THAT(log, ContainsRegex(kExitingSent));
  testing::ExpectNoSecrets("the log", log, {kToken});
}

TEST_F(ApiStartupTest, BadProxyIsFatal) {
  testing::ChildProcess agent(QZ_AGENT_BINARY,
                              args(api_.BaseURI(), {"--proxy-uri=ftp://user:pw@proxy:21"}));
  EXPECT_EQ(agent.Wait(), 1);
  EXPECT_THAT(agent.Stderr(), ContainsRegex("\\[FATAL\\] pid\\[[0-9]+\\] bad proxy: [^\n]+\n"));
  testing::ExpectNoSecrets("the log", agent.Stderr(), {"user:pw", kToken});
  testing::ExpectNoSecrets("standard output", agent.Stdout(), {"user:pw", kToken});
  EXPECT_EQ(api_.RequestCount(), 0u);
}

}  // namespace
}  // namespace qz::redis_metrics
