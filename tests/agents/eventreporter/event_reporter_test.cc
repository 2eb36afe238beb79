#include "agents/eventreporter/event_reporter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/panic/panic.h"

namespace qz::eventreporter {
namespace {

using namespace std::chrono_literals;
using api_client::Event;

// Records what the reporter posts; can be told to fail.
class FakeEvents {
 public:
  EventClient client() {
    return [this](const Event& e) {
      std::unique_lock<std::mutex> lock(mu_);
      posted_.push_back(e);
      posts_.notify_all();
      ++inFlight_;
      mostInFlight_ = std::max(mostInFlight_, inFlight_);
      posts_.wait(lock, [&] { return !holding_; });
      --inFlight_;
      api_client::ApiResult<void> r;
      if (failing_) {
        r.Err = Error("HTTP Status Code: 500 Internal Server Error");
      }
      return r;
    };
  }
  void fail(bool f) {
    std::lock_guard<std::mutex> lock(mu_);
    failing_ = f;
  }
  // While held, a post waits (as for an API that does not answer) until let go.
  void hold(bool h) {
    std::lock_guard<std::mutex> lock(mu_);
    holding_ = h;
    posts_.notify_all();
  }
  // The most posts that were under way at once.
  int mostInFlight() {
    std::lock_guard<std::mutex> lock(mu_);
    return mostInFlight_;
  }
  std::vector<std::string> messages() {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> out;
    for (const auto& e : posted_) {
      out.push_back(e.Message);
    }
    return out;
  }
  // Waits until at least n events have been posted.
  void awaitPosts(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    posts_.wait(lock, [&] { return posted_.size() >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable posts_;
  std::vector<Event> posted_;  // guarded by mu_
  bool failing_ = false;       // guarded by mu_
  bool holding_ = false;       // guarded by mu_
  int inFlight_ = 0;           // guarded by mu_
  int mostInFlight_ = 0;       // guarded by mu_
};

std::unique_ptr<loop::Loop> newLoop() {
  auto made = loop::Loop::Create();
  if (!made) {
    throw std::runtime_error(made.error().Message());
  }
  return std::move(*made);
}

// An event as the agent makes them: its UUID is too long for a string's inline buffer, so
// every copy and move of it on its way to the service owns memory of its own.
Event event(const std::string& type, const std::string& message) {
  Event e;
  e.UUID = "7f0c3a9e5b2d4c1f8e6a0b3d9c2e4f1a";
  e.Type = type;
  e.Message = message;
  return e;
}

class ReportEventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ThrottleEventTypes() = {"Database Connection Error"};
    DurableEventTypes().clear();
  }
  void TearDown() override {
    if (reporter_.joinable()) {
      events_.Close();
      reporter_.join();
    }
    ThrottleEventTypes().clear();
    DurableEventTypes().clear();
  }
  // Runs the reporter on a loop of its own thread; the durable path retries when the test
  // hands it a retry, unless told otherwise.
  void start(DurableRetries retries) {
    reporter_ = std::thread([this, retries] {
      try {
        loop::BlockOn(*loop_,
                      ReportEvents(*loop_, pool_, client_, events_, ticks_, 1h, &done_, retries));
      } catch (const Panic& p) {
        crash_ = p.what();
      }
    });
  }
  void start() { start({.trigger = &retries_}); }
  // Hands the reporter a tick at `at` and waits until it has handled everything before it.
  void tick(std::chrono::seconds at) {
    ticks_.Send(common::polytick::Tick(at));
    ticks_.Send(common::polytick::Tick(at));  // taken only once the first has been handled
  }
  // Hands the durable path a retry; it takes one only once the events it holds are handled
  // and the retry before it is over.
  void retry() { retries_.Send(0); }
  void send(Event e) { ASSERT_TRUE(SendEvent(&events_, std::move(e))); }

  FakeEvents fake_;
  const EventClient client_ = fake_.client();
  std::unique_ptr<loop::Loop> loop_ = newLoop();
  loop::BlockingPool pool_{2};
  chans::Chan<Event> events_{40};
  chans::Chan<common::polytick::Tick> ticks_{0};
  chans::Chan<int> retries_{0};
  chans::Signal done_;
  std::string crash_;  // written by the reporter's thread before it ends
  std::thread reporter_;
};

TEST_F(ReportEventsTest, ThrottledTypePostsTheLastEventOncePerPeriod) {
  start();
  const auto t0 = 1'700'000'000s;
  send(event("Database Connection Error", "a"));
  send(event("Database Connection Error", "b"));
  send(event("Database Connection Error", "c"));
  tick(t0);
  EXPECT_EQ(fake_.messages(), std::vector<std::string>{"c"});
  send(event("Database Connection Error", "two minutes later"));
  tick(t0 + 120s);
  tick(t0 + 3599s);
  EXPECT_EQ(fake_.messages(), std::vector<std::string>{"c"});
  send(event("Database Connection Error", "after the period"));
  tick(t0 + 3601s);
  EXPECT_EQ(fake_.messages(), (std::vector<std::string>{"c", "after the period"}));
}

TEST_F(ReportEventsTest, ThrottleCountsThePeriodAcrossClockSteps) {
  // Each case is a run of ticks (wall-clock stamps, stepped where the case says) with the
  // event that arrives before each; the period is an hour of time that passed.
  struct Step {
    std::chrono::seconds at;
    std::string event;  // empty: none
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
    std::vector<std::string> posted;
  };
  const auto t0 = 1'700'000'000s;
  const Case cases[] = {
      {"back ten minutes after a post",
       {{t0, "first"},
        {t0 + 1s, ""},
        {t0 + 2s - 600s, ""},                      // stepped back
        {t0 + 1800s - 600s, "within the period"},  // half an hour after the post
        {t0 + 3602s - 600s, "after the period"}},  // an hour and two seconds after
       {"first", "after the period"}},
      {"forward an hour, undone",
       {{t0, "first"},
        {t0 + 10s + 3600s, "on the forward clock"},  // stepped forward: due by the stamps
        {t0 + 20s, ""},                              // the step undone
        {t0 + 1800s, "within the period"},
        {t0 + 20s + 3602s, "after the period"}},
       {"first", "on the forward clock", "after the period"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeEvents fake;
    const EventClient client = fake.client();
    chans::Chan<Event> events(40);
    chans::Chan<common::polytick::Tick> ticks(0);
    std::thread reporter(
        [&] { loop::BlockOn(*loop_, ReportEvents(*loop_, pool_, client, events, ticks, 1h)); });
    for (const Step& s : c.steps) {
      if (!s.event.empty()) {
        ASSERT_TRUE(SendEvent(&events, event("Database Connection Error", s.event)));
      }
      ticks.Send(common::polytick::Tick(s.at));
      ticks.Send(common::polytick::Tick(s.at));  // taken once the first has been handled
    }
    ticks.Close();
    reporter.join();
    EXPECT_EQ(fake.messages(), c.posted);
  }
}

TEST_F(ReportEventsTest, OtherTypesArePostedAtOnceEvenAfterAFailure) {
  start();
  fake_.fail(true);
  send(event("Database Server Restart", "first"));
  send(event("Database Server Restart", "second"));
  tick(1s);
  EXPECT_EQ(fake_.messages(), (std::vector<std::string>{"first", "second"}));
}

TEST_F(ReportEventsTest, FailedThrottledPostStillStartsThePeriod) {
  start();
  fake_.fail(true);
  send(event("Database Connection Error", "fails"));
  tick(1'700'000'000s);
  fake_.fail(false);
  send(event("Database Connection Error", "discarded"));
  tick(1'700'000'100s);
  EXPECT_EQ(fake_.messages(), std::vector<std::string>{"fails"});
}

TEST_F(ReportEventsTest, ClosingTheQueueEndsTheReporterAndFiresDone) {
  start();
  events_.Close();
  done_.Wait();
  reporter_.join();
}

TEST_F(ReportEventsTest, DurableTypeIsRetriedUntilAccepted) {
  DurableEventTypes() = {"Agent Shutdown"};
  start();
  fake_.fail(true);
  send(event("Agent Shutdown", "old"));
  send(event("Agent Shutdown", "new"));  // replaces "old" once that fails
  tick(1s);
  // Both were tried once on arrival.
  fake_.awaitPosts(2);
  fake_.fail(false);
  retry();
  retry();  // taken once the first retry has posted "new": nothing left to retry
  events_.Close();
  done_.Wait();
  reporter_.join();
  EXPECT_EQ(fake_.messages(), (std::vector<std::string>{"old", "new", "new"}));
}

// The reporter and its durable task take turns: while the durable task's post waits for an
// API that does not answer, the reporter's next post waits for it instead of holding a second
// pool thread.
TEST_F(ReportEventsTest, OnePostAtATimeWithTheDurableTask) {
  DurableEventTypes() = {"Agent Shutdown"};
  start();
  fake_.hold(true);
  send(event("Agent Shutdown", "durable"));
  fake_.awaitPosts(1);
  tick(1s);  // the reporter waits for its next event or tick
  send(event("Database Server Restart", "plain"));
  // Runs after the reporter has taken the event and gone as far as it can with it.
  chans::Signal passed;
  loop_->Post([&passed] { passed.Close(); });
  passed.Wait();
  EXPECT_EQ(pool_.Threads(), 1u) << "a second post was handed to the pool";
  EXPECT_EQ(fake_.messages(), std::vector<std::string>{"durable"});
  fake_.hold(false);
  fake_.awaitPosts(2);
  EXPECT_EQ(fake_.messages(), (std::vector<std::string>{"durable", "plain"}));
  EXPECT_EQ(fake_.mostInFlight(), 1);
}

TEST_F(ReportEventsTest, DurableRetriesComeFromATimerOnTheLoop) {
  EXPECT_EQ(DurableRetries{}.interval, 60s);
  DurableEventTypes() = {"Agent Shutdown"};
  start({.interval = 1ms});
  fake_.fail(true);
  send(event("Agent Shutdown", "refused"));
  // Tried on arrival, then again on each of two retries that nobody but the timer asked for.
  fake_.awaitPosts(3);
  events_.Close();
  done_.Wait();
  reporter_.join();
  const std::vector<std::string> posted = fake_.messages();
  ASSERT_GE(posted.size(), 3u);
  for (const std::string& m : posted) {
    EXPECT_EQ(m, "refused");
  }
}

TEST_F(ReportEventsTest, DurableTypeAddedAfterStartIsACrash) {
  start();
  tick(1s);  // the reporter has started without a durable task
  DurableEventTypes() = {"Late"};
  send(event("Late", "x"));
  reporter_.join();  // the crash ends the reporter's function
  EXPECT_EQ(crash_, "Event registered after ReportEvents");
  EXPECT_TRUE(done_.Closed());
}

TEST(SendEventTest, FullOrAbsentQueue) {
  EXPECT_FALSE(SendEvent(nullptr, Event{}));
  chans::Chan<Event> events(40);
  for (int i = 0; i < 40; ++i) {
    EXPECT_TRUE(SendEvent(&events, Event{}));
  }
  EXPECT_FALSE(SendEvent(&events, Event{}));
}

}  // namespace
}  // namespace qz::eventreporter
