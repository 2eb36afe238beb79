// The connection rounds against the fake API, with a try procedure that records what it is
// given and succeeds when the test says so, on a loop of the test's own with the pauses made
// short.

#include "agents/metricagent/connect_to_db.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agents/checkin/task_health.h"
#include "agents/metricagent/settings.h"
#include "api_client/api_client.h"
#include "log/recording_destination.h"
#include "support/drain.h"
#include "support/fake_api.h"
#include "support/redis_server.h"
#include "support/test_loop.h"

namespace qz::metricagent {
namespace {

using namespace std::chrono_literals;
using api_client::Event;
using common::Endpoint;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using SteadyTime = std::chrono::steady_clock::time_point;

// The endpoint ConnectToDB falls back on when the API has no credentials. Comparing with it tells
// that case from fetched credentials.
const Endpoint kDefault = {{"host", "localhost"}, {"port", "6379"}};

// The pace of the rounds in these tests: cnxRetryDelay at a two-hundredth.
const std::vector<std::chrono::milliseconds> kPace = {10ms, 20ms, 40ms, 80ms, 150ms, 300ms};

// The connection handle of these tests.
struct FakeConn {
  // FakeTry stores the number of the successful call here, so a test can tell which attempt the
  // returned handle came from.
  int id = 0;
};

template <class T>
loop::Task<T> ready(T value) {
  co_return value;
}

// A try procedure that records every call (with the task's health at that moment and when it
// came) and succeeds from the call numbered `succeedAt` on (counting from 1). Each call moves
// the events' clock a second on, as a round takes time.
class FakeTry {
 public:
  struct Call {
    Endpoint endpoint;
    std::string binding;
    checkin::AgentTaskStatus health;
    SteadyTime at;
  };

  // The count runs over the object's whole life: 1 succeeds at once, 3 fails twice first, and 1000
  // fails for as long as any test here runs.
  explicit FakeTry(int succeedAt, Error failure = Error("dial tcp: connection refused"))
      : succeedAt_(succeedAt), failure_(std::move(failure)) {}

  TryFunc<FakeConn> Func(clock::FakeClock& clk) {
    return [this, &clk](Endpoint& e, const std::string& binding) {
      checkin::AgentTaskStatus health;
      for (const auto& t : checkin::Tasks()) {
        if (t.Name == "connectToDB") {
          health = t;
        }
      }
      clk.Advance(1s);
      std::lock_guard<std::mutex> lock(mu_);
      calls_.push_back(Call{e, binding, health, std::chrono::steady_clock::now()});
      Attempt<FakeConn> a;
      if (static_cast<int>(calls_.size()) >= succeedAt_) {
        a.conn = std::make_shared<FakeConn>(FakeConn{static_cast<int>(calls_.size())});
        a.endpoint = e;
      } else {
        a.err = failure_;
      }
      return ready(std::move(a));
    };
  }

  // Returns a copy, as the rounds may still be adding calls on their own thread.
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

// When each credential fetch began, as the HTTP lane's thread saw it.
class FetchTimes {
 public:
  void Add() {
    std::lock_guard<std::mutex> lock(mu_);
    at_.push_back(std::chrono::steady_clock::now());
  }
  std::vector<SteadyTime> Get() {
    std::lock_guard<std::mutex> lock(mu_);
    return at_;
  }

 private:
  std::mutex mu_;
  std::vector<SteadyTime> at_;  // guarded by mu_
};

// Each gap between two instants is at least the pause of the pace that came before it.
void expectPaced(const std::vector<SteadyTime>& at) {
  for (size_t i = 1; i < at.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_GE(at[i] - at[i - 1], kPace[std::min(i - 1, kPace.size() - 1)]) << "came too soon";
  }
}

class ConnectToDBTest : public ::testing::Test {
 protected:
  ConnectToDBTest()
      : client_(api_client::NewClient("tok", {.Transport = std::make_shared<http::LogTransport>(),
                                              .BaseURI = api_.BaseURI()})) {
    ResetSettings();
    Current().host.HostID = 7;
    Current().host.Binding = "127.0.0.1:6380";
  }
  ~ConnectToDBTest() override { ResetSettings(); }

  RoundsOn on() {
    return RoundsOn{.loop = t_.Loop(), .http = t_.Http(), .cancel = cancel_, .pace = kPace};
  }

  GetCredentialsFunc credentials() {
    return [client = client_, fetches = fetches_](uint64_t host, std::string_view type) {
      fetches->Add();
      return client->Hosts.GetCredentials(host, type);
    };
  }

  // Runs the rounds on the test's loop until they end.
  std::optional<Connected<FakeConn>> run(FakeTry& fake,
                                         const std::optional<Endpoint>& local = std::nullopt,
                                         RoundFailureObserver onFailure = {}) {
    return t_.Run(ConnectToDB<FakeConn>(on(), "redis", events_, kDefault, fake.Func(clock_),
                                        credentials(), clock_, std::move(onFailure), local));
  }

  testing::FakeApi api_;
  std::shared_ptr<api_client::Client> client_;
  std::shared_ptr<FetchTimes> fetches_ = std::make_shared<FetchTimes>();
  clock::FakeClock clock_;
  chans::Chan<Event> events_{40};
  testing::TestLoop t_;
  loop::CancelToken cancel_;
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
    auto got = run(fake);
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
    const size_t fetchedBefore = fetches_->Get().size();
    auto got = run(fake);
    ASSERT_TRUE(got);
    // Round 2 fetches again after the first pause.
    EXPECT_EQ(api_.RequestCount(), before + 2);
    const auto fetched = fetches_->Get();
    ASSERT_EQ(fetched.size(), fetchedBefore + 2);
    EXPECT_GE(fetched.back() - fetched[fetched.size() - 2], kPace[0]);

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
    auto got = run(fake, local);
    ASSERT_TRUE(got);
    EXPECT_EQ(api_.RequestCount(), before) << "the service was asked for credentials";

    Endpoint want = local;
    want["source"] = "local";
    const auto calls = fake.Calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].endpoint, want);
    EXPECT_EQ(calls[1].endpoint, want);
    EXPECT_GE(calls[1].at - calls[0].at, kPace[0]) << "the second round came before its pause";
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
  auto got = run(fake);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->conn->id, 3);
  expectPaced(fetches_->Get());
  EXPECT_EQ(api_.RequestCount(), 3u);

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
  // Stamped on the clock given, at the end of each round (each moved it a second on).
  EXPECT_EQ(events[0].Start, start + 1);
  EXPECT_EQ(events[1].Start, start + 2);
  EXPECT_EQ(events[2].Level, "info");
  EXPECT_EQ(events[2].Start, start + 3);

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
  auto got = run(fake);
  ASSERT_TRUE(got);
  EXPECT_EQ(api_.RequestCount(), 9u);
  ASSERT_EQ(fake.Calls().size(), 1u);
  EXPECT_EQ(fake.Calls()[0].endpoint, kDefault);
  // The pauses grow to the pace's last and stay there; the one try came after the last fetch.
  const auto fetched = fetches_->Get();
  ASSERT_EQ(fetched.size(), 9u);
  expectPaced(fetched);
  EXPECT_GE(fake.Calls()[0].at, fetched.back()) << "tried to connect while the API answered 500";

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
  // Cancelled (from the HTTP lane, through the loop) once the second fetch has failed.
  const auto fetches = std::make_shared<int>(0);
  loop::Loop& l = t_.Loop();
  loop::CancelToken& cancel = cancel_;
  const GetCredentialsFunc unreachable = [dead, fetches, &l, &cancel](uint64_t h,
                                                                      std::string_view type) {
    auto r = dead->Hosts.GetCredentials(h, type);
    if (++*fetches == 2) {
      l.Post([&cancel] { cancel.Cancel(); });
    }
    return r;
  };
  auto got = t_.Run(ConnectToDB<FakeConn>(on(), "redis", events_, kDefault, fake.Func(clock_),
                                          unreachable, clock_));
  EXPECT_EQ(*fetches, 2);
  EXPECT_FALSE(got);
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
  auto got = run(fake);
  ASSERT_TRUE(got);
  EXPECT_EQ(api_.RequestCount(), 0u);
  const auto calls = fake.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].endpoint, kDefault);
  // The first round does not wait; the second waits like a fetch would.
  EXPECT_GE(calls[1].at - calls[0].at, kPace[0]);
  const auto events = testing::Drain(events_);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].Message, "Did not find any credentials for connecting to the database.");
  EXPECT_EQ(events[1].Level, "info");

  FakeTry never(1000);
  loop::Loop& l = t_.Loop();
  auto cancelled = run(never, std::nullopt, [this, &l](const Endpoint&, const Error&) {
    l.Post([this] { cancel_.Cancel(); });
  });
  EXPECT_FALSE(cancelled);
  EXPECT_EQ(never.Calls().size(), 1u);
}

// A pause between rounds ends at once when the caller's token is cancelled: here the pause is
// an hour long, cancelled shortly after it began, and a watchdog would stop the loop (failing
// the run) long before the hour.
TEST_F(ConnectToDBTest, APauseEndsAtOnceWhenCancelled) {
  Current().api.fetchConfig = false;
  FakeTry never(1000);
  loop::Loop& l = t_.Loop();
  bool watchdogFired = false;
  const loop::TimerId watchdog = l.After(20s, [&l, &watchdogFired] {
    watchdogFired = true;
    l.Stop();
  });
  // The first round fails; the token is cancelled while the hour's pause runs.
  const RoundFailureObserver cancelSoon = [this, &l](const Endpoint&, const Error&) {
    l.After(20ms, [this] { cancel_.Cancel(); });
  };
  RoundsOn slow = on();
  slow.pace = {std::chrono::hours(1)};
  auto got = t_.Run(ConnectToDB<FakeConn>(std::move(slow), "redis", events_, kDefault,
                                          never.Func(clock_), credentials(), clock_, cancelSoon));
  l.Cancel(watchdog);
  EXPECT_FALSE(watchdogFired);
  EXPECT_FALSE(got);
  EXPECT_EQ(never.Calls().size(), 1u);
  EXPECT_EQ(checkin::Get("connectToDB"), "Exited");
}

}  // namespace
}  // namespace qz::metricagent
