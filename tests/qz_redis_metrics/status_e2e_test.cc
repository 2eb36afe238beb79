// The built agent and the built qz-status, each a child process: a real redis-server with a
// password handed out by the fake service API, a UDP aggregator sink, and the status socket
// under a temporary run directory. The report shows the masked endpoint, samples and the task
// table, or why the agent could not connect and that the service refused its token; neither
// a password nor the API token shows anywhere.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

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

constexpr const char* kPassword = "s3cr3t-pass";
constexpr const char* kToken = "e2e-token";

class StatusE2ETest : public ::testing::Test {
 protected:
  StatusE2ETest()
      : dir_(testing::TempDir("qz-status-e2e-")), server_({"--requirepass", kPassword}) {
    const std::string creds = "{\"host\":\"127.0.0.1\",\"port\":\"" +
                              std::to_string(server_.Port()) + "\",\"pass\":\"" + kPassword + "\"}";
    api_.SetHandler([creds](const testing::RecordedRequest& r) {
      if (r.Path.ends_with("/credentials")) {
        return testing::FakeReply{
            .Status = 200, .Body = creds, .Headers = {{"X-Qz-Meta-Credential-Type", "host"}}};
      }
      if (r.Path.ends_with("/events")) {
        return testing::FakeReply{.Status = 503, .Body = "{}"};  // an API error to report
      }
      return testing::FakeReply{.Status = 200, .Body = "{}"};
    });
  }
  ~StatusE2ETest() override { std::filesystem::remove_all(dir_); }

  std::unique_ptr<testing::ChildProcess> startAgent() {
    return std::make_unique<testing::ChildProcess>(
        QZ_AGENT_BINARY,
        std::vector<std::string>{"--api-token=" + std::string(kToken), "--host-id=77",
                                 "--api-uri=" + api_.BaseURI(), "--aggr-uri=" + sink_.Address(),
                                 "--binding=127.0.0.1:" + std::to_string(server_.Port()),
                                 "--log-type=stderr", "--lock-dir=" + dir_, "--run-dir=" + runDir(),
                                 "--config-file="});
  }

  std::string runDir() const { return dir_ + "/run"; }
  std::string socketPath() const { return runDir() + "/status/qz-redis-metrics_77"; }

  struct Answer {
    int status;
    std::string out, err;
  };

  Answer status(std::vector<std::string> extra) {
    std::vector<std::string> args = {"--run-dir=" + runDir()};
    args.insert(args.end(), extra.begin(), extra.end());
    testing::ChildProcess tool(QZ_STATUS_BINARY, args);
    const auto code = tool.Wait(20s);
    EXPECT_TRUE(code) << "qz-status did not end";
    return {code.value_or(-1), tool.Stdout(), tool.Stderr()};
  }

  // Asks until the agent reports a sample of the status collector. The agent offers no
  // moment to wait for, so the question is repeated.
  nlohmann::json awaitSample() {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    nlohmann::json last;
    while (std::chrono::steady_clock::now() < deadline) {
      const Answer a = status({"--json", "--host-id=77"});
      if (a.status == 0) {
        last = nlohmann::json::parse(a.out);
        if (last["last_sample"].is_object() && last["last_sample"]["points"].get<int>() > 1 &&
            !last["redis_endpoint"].is_null() && !last["last_api_error"].is_null()) {
          return last;
        }
      }
      std::this_thread::sleep_for(200ms);
    }
    ADD_FAILURE() << "no sample reported; last reply: " << last.dump();
    return last;
  }

  std::string dir_;
  testing::RedisServer server_;
  testing::FakeApi api_;
  testing::UdpSink sink_;
};

TEST_F(StatusE2ETest, ReportsTheRunningAgentWithoutSecrets) {
  auto agent = startAgent();
  const nlohmann::json j = awaitSample();
  ASSERT_TRUE(j.is_object());

  struct stat st {};
  ASSERT_EQ(::lstat(socketPath().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_EQ(j["version"], "1.7.199");
  EXPECT_EQ(j["pid"], agent->Pid());
  EXPECT_EQ(j["host_id"], 77);
  EXPECT_THAT(j["redis_endpoint"].get<std::string>(),
              HasSubstr("****@127.0.0.1:" + std::to_string(server_.Port())));
  EXPECT_GT(j["last_sample"]["points"].get<int>(), 1);
  EXPECT_GT(j["samples_sent"].get<int>(), 0);
  EXPECT_EQ(j["samples_dropped"], 0);
  EXPECT_GE(j["ticks_missed"].get<int>(), 0);
  EXPECT_THAT(j["last_api_error"]["text"].get<std::string>(), HasSubstr("/events"));
  std::map<std::string, std::string> tasks;
  for (const auto& t : j["tasks"]) {
    tasks[t["name"].get<std::string>()] = t["state"].get<std::string>();
  }
  EXPECT_TRUE(tasks.contains("getStatus"));
  EXPECT_TRUE(tasks.contains("aggregator.SendToAggregator"));

  // The table, with the socket found without --host-id.
  const Answer table = status({});
  EXPECT_EQ(table.status, 0) << table.err;
  EXPECT_THAT(table.out, HasSubstr("qz-redis-metrics 1.7.199 (pid " + std::to_string(agent->Pid()) +
                                   ", host 77)"));
  EXPECT_THAT(table.out, HasSubstr("****@127.0.0.1:" + std::to_string(server_.Port())));
  EXPECT_THAT(table.out, ContainsRegex("last sample: +[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}Z, "
                                       "[1-9][0-9]* points"));
  EXPECT_THAT(table.out, ContainsRegex("getStatus +running +[0-9]{4}-"));
  EXPECT_THAT(table.out, HasSubstr("/events"));

  agent->Signal(SIGINT);
  EXPECT_EQ(agent->Wait(10s), 0);
  EXPECT_FALSE(std::filesystem::exists(socketPath()));  // removed at a clean stop

  const Answer gone = status({"--host-id=77"});
  EXPECT_EQ(gone.status, 1);
  EXPECT_THAT(gone.err, HasSubstr("no agent status socket at " + socketPath()));

  for (const auto& [where, text] : {std::pair<std::string, std::string>{"the JSON reply", j.dump()},
                                    {"the table", table.out + table.err},
                                    {"the agent's log", agent->Stderr()},
                                    {"the agent's output", agent->Stdout()}}) {
    testing::ExpectNoSecrets(where, text, {kPassword, kToken});
  }
}

// A service that refuses the token on every call but the credentials, which hand out a
// password the server does not take: the report says why the agent is not connected and
// that the token was refused, naming its option, and so does the first log line about the
// refusal. No password and no token shows anywhere.
TEST_F(StatusE2ETest, ReportsARefusedPasswordAndARefusedToken) {
  constexpr const char* kWrongPassword = "wr0ng-pass";
  const std::string creds = "{\"host\":\"127.0.0.1\",\"port\":\"" + std::to_string(server_.Port()) +
                            "\",\"pass\":\"" + kWrongPassword + "\"}";
  api_.SetHandler([creds](const testing::RecordedRequest& r) {
    if (r.Path.ends_with("/credentials")) {
      return testing::FakeReply{
          .Status = 200, .Body = creds, .Headers = {{"X-Qz-Meta-Credential-Type", "host"}}};
    }
    return testing::FakeReply{.Status = 401, .Body = "{}"};
  });
  constexpr std::string_view kTokenNote =
      "the service API refused the token given by the option api-token";
  auto agent = startAgent();

  // Asked until both errors are on the board: the agent offers no moment to wait for.
  nlohmann::json j;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    const Answer a = status({"--json", "--host-id=77"});
    if (a.status == 0) {
      j = nlohmann::json::parse(a.out);
      if (j["last_connect_error"].is_object() && j["last_api_error"].is_object()) {
        break;
      }
    }
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_TRUE(j["last_connect_error"].is_object()) << j.dump() << agent->Stderr();
  ASSERT_TRUE(j["last_api_error"].is_object()) << j.dump() << agent->Stderr();
  const std::string endpoint = ":****@127.0.0.1:" + std::to_string(server_.Port()) + "/";
  EXPECT_TRUE(j["redis_endpoint"].is_null());
  EXPECT_THAT(j["last_connect_error"]["text"].get<std::string>(),
              HasSubstr(endpoint + " with redis.Error: WRONGPASS"));
  EXPECT_THAT(j["last_api_error"]["text"].get<std::string>(),
              HasSubstr(": HTTP Status Code: 401 Unauthorized (" + std::string(kTokenNote) + ")"));

  const Answer table = status({});
  EXPECT_EQ(table.status, 0) << table.err;
  EXPECT_THAT(table.out, HasSubstr("redis endpoint:  not connected: waiting for Redis to answer: " +
                                   endpoint + " with redis.Error: WRONGPASS"));
  EXPECT_THAT(table.out, ContainsRegex("connect error: +[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}Z "));
  EXPECT_THAT(table.out, HasSubstr(endpoint + " with redis.Error: WRONGPASS"));
  EXPECT_THAT(table.out, HasSubstr(std::string(kTokenNote)));

  agent->Signal(SIGINT);
  EXPECT_EQ(agent->Wait(10s), 0);
  // The first line that tells of the refusal says what it means.
  const std::string log = agent->Stderr();
  const size_t first401 = log.find("401");
  ASSERT_NE(first401, std::string::npos) << log;
  const size_t lineStart = log.rfind('\n', first401) + 1;
  EXPECT_THAT(
      log.substr(lineStart, log.find('\n', first401) - lineStart),
      HasSubstr("[WARN] pid[" + std::to_string(agent->Pid()) + "] " + std::string(kTokenNote) +
                ": GET /hosts/77/agents/qz-redis-metrics/config: "
                "HTTP Status Code: 401 Unauthorized"));
  EXPECT_THAT(log, HasSubstr("WRONGPASS"));

  for (const auto& [where, text] : {std::pair<std::string, std::string>{"the JSON reply", j.dump()},
                                    {"the table", table.out + table.err},
                                    {"the agent's log", log},
                                    {"the agent's output", agent->Stdout()}}) {
    testing::ExpectNoSecrets(where, text, {kPassword, kWrongPassword, kToken});
  }
}

// The service holds every call: the agent answers qz-status from its start all the same, and
// says that it waits for the service, not for Redis.
TEST_F(StatusE2ETest, AnswersFromTheStartWhileTheServiceHoldsEveryCall) {
  api_.SetHandler([](const testing::RecordedRequest&) { return testing::FakeReply{.Hang = true}; });
  auto agent = startAgent();
  // Bounded by a few seconds: the first question to the service alone takes longer than that
  // to give up.
  Answer table{};
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < deadline) {
    table = status({"--host-id=77", "--timeout=1"});
    if (table.status == 0) {
      break;
    }
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(table.status, 0) << table.err << agent->Stderr();
  EXPECT_THAT(table.out, HasSubstr("(pid " + std::to_string(agent->Pid()) + ", host 77)"));
  EXPECT_THAT(table.out, HasSubstr("redis endpoint:  not connected: waiting for the "
                                   "configuration stored at the service API\n"));
  const Answer json = status({"--host-id=77", "--json"});
  ASSERT_EQ(json.status, 0) << json.err;
  const auto j = nlohmann::json::parse(json.out);
  EXPECT_TRUE(j["redis_endpoint"].is_null());
  EXPECT_THAT(j["waiting_for"].get<std::string>(), HasSubstr("service API"));
  EXPECT_FALSE(api_.Requests().empty());
  testing::ExpectNoSecrets("the table", table.out + json.out, {kToken, kPassword});

  agent->Signal(SIGINT);
  EXPECT_TRUE(agent->Wait(15s));
}

}  // namespace
}  // namespace qz::redis_metrics
