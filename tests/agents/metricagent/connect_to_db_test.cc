// The connection rounds against the fake API, with a try procedure that records what it is
// given and succeeds when the test says so, on a fake clock.

#include "agents/metricagent/connect_to_db.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agents/checkin/task_health.h"
#include "agents/metricagent/settings.h"
#include "api_client/api_client.h"
#include "log/recording_destination.h"
#include "support/drain.h"
#include "support/fake_api.h"
#include "support/redis_server.h"

namespace qz::metricagent {
namespace {

using namespace std::chrono_literals;
using api_client::Event;
using common::Endpoint;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

const Endpoint kDefault = {{"host", "localhost"}, {"port", "6379"}};

// The connection handle of these tests.
struct FakeConn {
  int id = 0;
};

// A try procedure that records every call (with the task's health at that moment) and
// succeeds from the call numbered `succeedAt` on (counting from 1).
class FakeTry {
 public:
  struct Call {
    Endpoint endpoint;
    std::string binding;
    checkin::AgentTaskStatus health;
  };

  explicit FakeTry(int succeedAt, Error failure = Error("dial tcp: connection refused"))
      : succeedAt_(succeedAt), failure_(std::move(failure)) {}

  TryFunc<FakeConn> Func() {
    return [this](Endpoint& e, const std::string& binding) {
      checkin::AgentTaskStatus health;
      for (const auto& t : checkin::Tasks()) {
        if (t.Name == "connectToDB") {
          health = t;
        }
      }
      std::lock_guard<std::mutex> lock(mu_);
      calls_.push_back(Call{e, binding, health});
      Attempt<FakeConn> a;
      if (static_cast<int>(calls_.size()) >= succeedAt_) {
        a.conn = std::make_shared<FakeConn>(FakeConn{static_cast<int>(calls_.size())});
        a.endpoint = e;
      } else {
        a.err = failure_;
      }
      return a;
    };
  }

  std::vector<Call> Calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }

 private:
  const int succeedAt_;
  const Error failure_;
  std::mutex mu_;
  std::vector<Call> calls_;  // guarded by mu_
};

class ConnectToDBTest : public ::testing::Test {
 protected:
  ConnectToDBTest()
      : client_(api_client::NewClient("tok", {.Transport = std::make_shared<http::LogTransport>(),
                                              .BaseURI = api_.BaseURI()})) {
    ResetSettings();
    Current().host.HostID = 7;
    Current().host.Binding = "127.0.0.1:6380";
  }
  ~ConnectToDBTest() override {
    cancel_.Close();
    if (running_.valid()) {
      running_.wait();
    }
    ResetSettings();
  }

  GetCredentialsFunc credentials() {
    return [client = client_](uint64_t host, std::string_view type) {
      return client->Hosts.GetCredentials(host, type);
    };
  }

  // Starts the rounds on their own task.
  void start(FakeTry& fake) {
    running_ = std::async(std::launch::async, [this, &fake] {
      return ConnectToDB<FakeConn>("redis", events_, kDefault, cancel_, fake.Func(), credentials(),
                                   clock_);
    });
  }

  std::optional<Connected<FakeConn>> result() {
    EXPECT_EQ(running_.wait_for(30s), std::future_status::ready);
    return running_.get();
  }

  // Lets one wait of exactly `delay` pass: the task is still waiting one second before its
  // end, and goes on (with a fetch, the n-th request) when it ends.
  void passWait(std::chrono::seconds delay, size_t requestsBefore) {
    clock_.AwaitSleepers(1);
    clock_.Advance(delay - 1s);
    clock_.AwaitSleepers(1);
    ASSERT_EQ(api_.RequestCount(), requestsBefore) << "waited less than " << delay.count() << "s";
    clock_.Advance(1s);
  }

  testing::FakeApi api_;
  std::shared_ptr<api_client::Client> client_;
  clock::FakeClock clock_;
  chans::Chan<Event> events_{40};
  chans::Signal cancel_;
  std::future<std::optional<Connected<FakeConn>>> running_;
};

TEST_F(ConnectToDBTest, NoCredentialsAtTheApiMeansTheDefaultEndpoint) {
  struct Case {
    std::string name;
    testing::FakeReply reply;
  };
  const Case cases[] = {
      {"200 with nothing", {.Status = 200, .Body = "{}"}},
      {"404", {.Status = 404, .Body = R"({"error":"not found","host":"h"})"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    api_.SetReply(c.reply);
    const size_t before = api_.RequestCount();
    FakeTry fake(1);
    auto got = ConnectToDB<FakeConn>("redis", events_, kDefault, cancel_, fake.Func(),
                                     credentials(), clock_);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->conn->id, 1);
    EXPECT_EQ(got->endpoint, kDefault);

    const auto requests = api_.Requests();
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_EQ(requests.back().Path, "/api/v2/hosts/7/credentials");
    EXPECT_EQ(requests.back().Query, "type=redis");
    const auto calls = fake.Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].endpoint, kDefault);
    EXPECT_EQ(calls[0].binding, "127.0.0.1:6380");
    EXPECT_EQ(calls[0].health.Status, "Unfinished");
    EXPECT_EQ(calls[0].health.Event, "");

    const auto events = testing::Drain(events_);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].Type, "Database Connection Error");
    EXPECT_EQ(events[0].Level, "info");
    EXPECT_EQ(events[0].Message,
              "Did not find any credentials for connecting to the database; using standard "
              "ones.");
    EXPECT_EQ(events[0].Host, 7u);
    EXPECT_EQ(checkin::Get("connectToDB"), "ExitedOK");
  }
}

TEST_F(ConnectToDBTest, CredentialsFromTheApiCarryTheirSourceIntoTheFailureEvent) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string source;
    std::string message;
  };
  const Case cases[] = {
      {"environment",
       {{"X-Qz-Meta-Credential-Type", "environment"}},
       "environment",
       "Could not connect to database using provided Environment credentials: WRONGPASS bad"},
      {"entered for the host",
       {{"x-qz-meta-credential-type", "host"}},
       "host",
       "Could not connect to database using provided Host credentials: WRONGPASS bad"},
      {"no header",
       {},
       "",
       "Could not connect to database using provided Host credentials: "
       "WRONGPASS bad"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    api_.SetReply({.Status = 200,
                   .Body = R"({"host":"127.0.0.1","port":"6390","pass":"pw","extra":"x"})",
                   .Headers = c.headers});
    const size_t before = api_.RequestCount();
    FakeTry fake(2, Error("WRONGPASS bad", ErrorKind::kServerReply));
    start(fake);
    // Round 2 fetches again after the first delay.
    passWait(2s, before + 1);
    auto got = result();
    ASSERT_TRUE(got);
    EXPECT_EQ(api_.RequestCount(), before + 2);

    const Endpoint want = {{"host", "127.0.0.1"},
                           {"port", "6390"},
                           {"pass", "pw"},
                           {"extra", "x"},
                           {"source", c.source}};
    const auto calls = fake.Calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].endpoint, want);
    EXPECT_EQ(calls[1].endpoint, want);
    EXPECT_EQ(got->endpoint, want);

    const auto events = testing::Drain(events_);
    ASSERT_EQ(events.size(), 1u) << "no info event when the API had credentials";
    EXPECT_EQ(events[0].Level, "warn");
    EXPECT_EQ(events[0].Message, c.message);
    EXPECT_EQ(calls[1].health.Event, events[0].UUID);
  }
}

// Credentials given on the host take the place of the service's answer in every round, with
// or without fetching the configuration: the service is never asked, and a failed round is
// reported as one with credentials entered for the host.
TEST_F(ConnectToDBTest, CredentialsGivenOnTheHostReplaceTheServicesAnswer) {
  for (const bool fetch : {true, false}) {
    SCOPED_TRACE(fetch ? "fetching the configuration" : "not fetching it");
    Current().api.fetchConfig = fetch;
    // The service would answer with other credentials.
    api_.SetReply({.Status = 200,
                   .Body = R"({"host":"10.0.0.1","port":"1","pass":"other"})",
                   .Headers = {{"X-Qz-Meta-Credential-Type", "environment"}}});
    const size_t before = api_.RequestCount();
    const Endpoint local = {{"host", "127.0.0.1"},
                            {"port", "6390"},
                            {"pass", "pw"},
                            {"source", "whatever the file said"},
                            {"extra", "x"}};
    FakeTry fake(2, Error("WRONGPASS bad", ErrorKind::kServerReply));
    running_ = std::async(std::launch::async, [this, &fake, &local] {
      return ConnectToDB<FakeConn>("redis", events_, kDefault, cancel_, fake.Func(), credentials(),
                                   clock_, {}, local);
    });
    clock_.AwaitSleepers(1);
    clock_.Advance(1s);
    clock_.AwaitSleepers(1);
    EXPECT_EQ(fake.Calls().size(), 1u) << "the second round came before its delay";
    clock_.Advance(1s);
    auto got = result();
    ASSERT_TRUE(got);
    EXPECT_EQ(api_.RequestCount(), before) << "the service was asked for credentials";

    Endpoint want = local;
    want["source"] = "local";
    const auto calls = fake.Calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].endpoint, want);
    EXPECT_EQ(calls[1].endpoint, want);
    EXPECT_EQ(got->endpoint, want);
    const auto events = testing::Drain(events_);
    ASSERT_EQ(events.size(), 1u) << "no info event with credentials";
    EXPECT_EQ(events[0].Level, "warn");
    EXPECT_EQ(events[0].Message,
              "Could not connect to database using provided Host credentials: WRONGPASS bad");
    EXPECT_EQ(calls[1].health.Event, events[0].UUID);
  }
}

TEST_F(ConnectToDBTest, FailedRoundsAreReportedAndRepeated) {
  api_.SetReply({.Status = 404});
  FakeTry fake(3);
  start(fake);
  passWait(2s, 1);
  passWait(4s, 2);
  auto got = result();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->conn->id, 3);

  const auto events = testing::Drain(events_);
  ASSERT_EQ(events.size(), 3u);
  const auto start = static_cast<uint32_t>(1'700'000'000);
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(events[i].Level, "warn");
    EXPECT_EQ(events[i].Message, "Did not find any credentials for connecting to the database.");
    EXPECT_EQ(events[i].Type, "Database Connection Error");
    EXPECT_EQ(events[i].Host, 7u);
    EXPECT_EQ(events[i].UUID.size(), 32u);
  }
  EXPECT_NE(events[0].UUID, events[1].UUID);
  EXPECT_EQ(events[0].Start, start);
  EXPECT_EQ(events[1].Start, start + 2);
  EXPECT_EQ(events[2].Level, "info");
  EXPECT_EQ(events[2].Start, start + 6);

  // Each round marks the task unfinished with the last failure event's identifier.
  const auto calls = fake.Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].health.Event, "");
  EXPECT_EQ(calls[1].health.Event, events[0].UUID);
  EXPECT_EQ(calls[2].health.Event, events[1].UUID);
  EXPECT_EQ(checkin::Get("connectToDB"), "ExitedOK");
}

TEST_F(ConnectToDBTest, ApiErrorsAreRetriedWithGrowingDelaysBeforeAnyTry) {
  log::testing::ScopedRecording rec(3);  // WARN: lines without the process ID
  // Eight failures: the waits before the fetches after them grow to a minute and stay there.
  api_.SetHandler([this](const testing::RecordedRequest&) {
    return api_.RequestCount() <= 8 ? testing::FakeReply{.Status = 500, .Body = "{}"}
                                    : testing::FakeReply{.Status = 200, .Body = "{}"};
  });
  FakeTry fake(1);
  start(fake);
  const std::chrono::seconds delays[] = {2s, 4s, 8s, 16s, 30s, 60s, 60s, 60s};
  size_t requests = 1;
  for (auto d : delays) {
    clock_.AwaitSleepers(1);
    EXPECT_TRUE(fake.Calls().empty()) << "tried to connect while the API answered 500";
    passWait(d, requests);
    ASSERT_TRUE(api_.AwaitRequest(++requests));
  }
  auto got = result();
  ASSERT_TRUE(got);
  EXPECT_EQ(api_.RequestCount(), 9u);
  ASSERT_EQ(fake.Calls().size(), 1u);
  EXPECT_EQ(fake.Calls()[0].endpoint, kDefault);

  // The same error again within ten minutes is not logged again.
  int warnings = 0;
  for (const std::string& line : rec.Lines()) {
    if (line.find("ConnectToDB:") != std::string::npos) {
      ++warnings;
      EXPECT_THAT(line, HasSubstr("[WARN] ConnectToDB: HTTP 500 can't get credentials: HTTP "
                                  "Status Code: 500 Internal Server Error"));
    }
  }
  EXPECT_EQ(warnings, 1);
}

TEST_F(ConnectToDBTest, CancelWhileWaitingForAnUnreachableApi) {
  log::testing::ScopedRecording rec(3);  // WARN: lines without the process ID
  // Nothing listens on the client's port: every fetch fails without a response.
  auto dead = api_client::NewClient(
      "tok", {.Transport = std::make_shared<http::LogTransport>(),
              .BaseURI = "http://127.0.0.1:" + std::to_string(testing::FreePort()) + "/api"});
  FakeTry fake(1);
  running_ = std::async(std::launch::async, [this, &fake, dead] {
    return ConnectToDB<FakeConn>(
        "redis", events_, kDefault, cancel_, fake.Func(),
        [dead](uint64_t h, std::string_view t) { return dead->Hosts.GetCredentials(h, t); },
        clock_);
  });
  passWait(2s, 0);
  clock_.AwaitSleepers(1);
  cancel_.Close();
  EXPECT_FALSE(result());
  EXPECT_TRUE(fake.Calls().empty());
  EXPECT_TRUE(testing::Drain(events_).empty());
  EXPECT_EQ(checkin::Get("connectToDB"), "Exited");
  bool reported = false;
  for (const std::string& line : rec.Lines()) {
    reported = reported || line.find("[WARN] ConnectToDB: ") != std::string::npos;
  }
  EXPECT_TRUE(reported);
}

TEST_F(ConnectToDBTest, WithoutFetchingTheDefaultIsRetriedPacedAndCancellable) {
  Current().api.fetchConfig = false;
  FakeTry fake(2);
  start(fake);
  // The first round does not wait; the second waits like a fetch would.
  passWait(2s, 0);
  auto got = result();
  ASSERT_TRUE(got);
  EXPECT_EQ(api_.RequestCount(), 0u);
  const auto calls = fake.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].endpoint, kDefault);
  const auto events = testing::Drain(events_);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].Message, "Did not find any credentials for connecting to the database.");
  EXPECT_EQ(events[1].Level, "info");

  FakeTry never(1000);
  start(never);
  clock_.AwaitSleepers(1);
  cancel_.Close();
  EXPECT_FALSE(result());
  EXPECT_EQ(never.Calls().size(), 1u);
}

}  // namespace
}  // namespace qz::metricagent
