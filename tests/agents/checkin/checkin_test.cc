// The check-in against a recording fake of the service: what each check-in carries, how its
// outcome is logged, the spread schedule of SendLoop, and the start-up and shutdown events.
#include "agents/checkin/checkin.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <set>
#include <thread>

#include "agents/checkin/task_health.h"
#include "core/loop/loop.h"
#include "core/loop/pool.h"
#include "core/loop/task.h"
#include "log/recording_destination.h"
#include "log/scoped_time_zone.h"

namespace qz::checkin {
namespace {

using namespace std::chrono_literals;
using log::testing::Messages;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

// Passed to Setup as the agent name and kept as one constant because the tests also match it in
// recorded calls and event messages.
constexpr const char* kName = "qz-redis-metrics";
// The last word, "0123abcd", is what the check-in is expected to report as its Sha, so changing
// this text means changing the expectations too.
constexpr const char* kBuild = "built 2024-05-19 with GNU 12.2.0 for Linux-x86_64 from 0123abcd";
// 2023-11-14 22:14:01 UTC: one second after a whole minute.
constexpr std::uint32_t kOneAfterMinute = 1'700'000'041;

// Turns whole Unix seconds into a clock time, so that ticks, the fake clock and the expected due
// times all use the same numbers.
clock::TimePoint at(std::uint32_t seconds) {
  return clock::TimePoint(std::chrono::seconds(seconds));
}

// The due time computed the long way: the next whole minute plus the first four bytes of the
// MD5 digest of (minute + seed) as a big-endian number, modulo 60.
std::uint32_t referenceDue(std::uint32_t now, std::uint32_t seed) {
  // Rounds up, and leaves a whole minute as it is: 1700000040 stays, while 1700000041 becomes
  // 1700000100.
  const std::uint32_t base = (now + 59) / 60 * 60;
  // Unsigned arithmetic wraps modulo 2^32 here, so a large seed is well defined. With base
  // 1700000100 and seed 7 the hashed number is 1700000107.
  const std::uint32_t c = base + seed;
  // The bytes are laid out by hand, highest first, so the digest does not depend on the byte order
  // of the machine running the test.
  const unsigned char in[4] = {static_cast<unsigned char>(c >> 24),
                               static_cast<unsigned char>(c >> 16),
                               static_cast<unsigned char>(c >> 8), static_cast<unsigned char>(c)};
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(in, sizeof in, md, &n, EVP_md5(), nullptr);
  // Each byte is widened to 32 unsigned bits before the shift. A plain unsigned char would be
  // promoted to int, and a first byte of 128 or more shifted by 24 would not fit in it.
  const std::uint32_t r = std::uint32_t{md[0]} << 24 | std::uint32_t{md[1]} << 16 |
                          std::uint32_t{md[2]} << 8 | std::uint32_t{md[3]};
  // The remainder is 0 to 59, so the due time stays inside the minute that starts at base. From
  // one second after a minute, the wait is therefore between 59 and 118 seconds.
  return base + r % 60;
}

// The service as the agent's client answers: the status code and, above 299, the error the
// client reports for it.
api_client::ApiResult<void> answer(int status, std::string statusText) {
  // The response is filled in for refusals too, so a caller sees both the status and the error. An
  // answer that never arrived is built without this helper, with only Err set.
  api_client::ApiResult<void> r;
  r.Response = api_client::ApiResponse{.StatusCode = status, .Status = statusText};
  // Statuses up to 299 leave Err unset. That is how 201 and 202 reach the logging of an accepted
  // but unexpected status instead of the error path.
  if (status > 299) {
    r.Err = Error("HTTP Status Code: " + statusText);
  }
  return r;
}

// One recorded check-in. The agent name is held as a string because the callback receives only a
// view, which need not outlive the call.
struct CheckInCall {
  uint64_t host;
  std::string agent;
  api_client::AgentStatus status;
};

// Records every check-in and event it is handed, from any task, and answers each with the
// reply set last.
class RecordingService {
 public:
  // The returned function holds a plain pointer to this object, so the service must outlive
  // everything that may still call it, including the package state that Setup filled.
  CheckInFunc CheckIn() {
    return [this](uint64_t host, std::string_view agent, const api_client::AgentStatus& status) {
      std::lock_guard<std::mutex> lock(mu_);
      checkIns_.push_back({host, std::string(agent), status});
      // The reply is copied while the lock is held, so a SetReply on another thread cannot change
      // it halfway through.
      return reply_;
    };
  }
  CreateEventFunc CreateEvent() {
    return [this](const api_client::Event& e) {
      std::lock_guard<std::mutex> lock(mu_);
      events_.push_back(e);
      return reply_;
    };
  }
  void SetReply(api_client::ApiResult<void> reply) {
    std::lock_guard<std::mutex> lock(mu_);
    reply_ = std::move(reply);
  }
  // Returns a copy made under the lock. The test can walk through it while other threads are still
  // checking in.
  std::vector<CheckInCall> CheckIns() const {
    std::lock_guard<std::mutex> lock(mu_);
    return checkIns_;
  }
  std::vector<api_client::Event> Events() const {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }

 private:
  // Mutable so that the const readers can lock it too.
  mutable std::mutex mu_;
  api_client::ApiResult<void> reply_ = answer(200, "200 OK");  // guarded by mu_
  std::vector<CheckInCall> checkIns_;                          // guarded by mu_
  std::vector<api_client::Event> events_;                      // guarded by mu_
};

// Gives each test a fresh service and a fake clock. The destructor's body runs before the members
// are destroyed, so the package is handed a null client and the real clock while api_ and clock_
// still exist. Without that, the package would keep pointers into a finished test.
class CheckinTest : public ::testing::Test {
 protected:
  // The package keeps a reference to the clock; leave it on the real one.
  ~CheckinTest() override { checkin::Setup(kName, "1.7.199", kBuild, nullptr); }

  RecordingService api_;
  // Starts one second after a minute, so the next whole minute is 59 seconds away and expected
  // times can be written as exact numbers.
  clock::FakeClock clock_{at(kOneAfterMinute)};
};

TEST(RevisionTest, IsTheLastWordOfTheBuildDescription) {
  struct Case {
    std::string in, want;
  };
  // The word counts only when a space stands before it at a position other than the first:
  // "nospace" and " onlyleading" both give nothing. A trailing space gives an empty last word.
  const Case cases[] = {{kBuild, "0123abcd"}, {"a b c", "c"}, {"nospace", ""},
                        {" onlyleading", ""}, {"", ""},       {"trailing ", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(RevisionOf(c.in), c.want);
  }
}

TEST(NextCheckinTest, FallsWithinTheMinuteAfterTheCheckin) {
  struct Case {
    std::string name;
    std::uint32_t now;
    std::uint64_t host;
    std::uint32_t base;
  };
  const std::uint32_t minute = kOneAfterMinute - 1;
  // The first three rows cover both sides of the rounding: second 0 keeps its own minute, while
  // seconds 1 and 59 move to the next. The last row adds 2^32 to host 7, which the cast to 32 bits
  // drops, so it must get the same due time as host 7.
  const Case cases[] = {
      {"on a whole minute", minute, 7, minute},
      {"one second after", minute + 1, 7, minute + 60},
      {"last second of the minute", minute + 59, 7, minute + 60},
      {"another host", minute + 1, 123456789, minute + 60},
      {"only the low 32 bits seed", minute + 1, (std::uint64_t{1} << 32) + 7, minute + 60},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint32_t due = NextCheckin(ts::Ts(c.now), c.host).Seconds();
    EXPECT_EQ(due, referenceDue(c.now, static_cast<std::uint32_t>(c.host)));
    EXPECT_GE(due - c.base, 0u);
    // The difference is unsigned, so a due time before base wraps to a huge number and fails this
    // upper bound.
    EXPECT_LT(due - c.base, 60u);
  }
}

TEST(NextCheckinTest, SpreadsHostsAndMinutes) {
  // Over an hour, two hosts check in at different seconds in most minutes, and each host's
  // second changes from minute to minute.
  const std::uint32_t start = kOneAfterMinute - 1;
  int differentHosts = 0;
  std::set<std::uint32_t> offsetsOfOne;
  for (std::uint32_t m = 0; m < 60; ++m) {
    // Every sample lies on a whole minute, where base equals now, so the differences below are the
    // offsets 0 to 59 themselves.
    const ts::Ts now(start + m * 60);
    const std::uint32_t a = NextCheckin(now, 7).Seconds() - now.Seconds();
    const std::uint32_t b = NextCheckin(now, 8).Seconds() - now.Seconds();
    differentHosts += a != b ? 1 : 0;
    offsetsOfOne.insert(a);
  }
  // Two evenly spread hosts would share a second in about one minute out of 60. The bound leaves
  // room for more, and since the inputs are fixed the result is the same on every run.
  EXPECT_GT(differentHosts, 50);
  // Sixty even draws from 60 values give about 38 different ones, so 20 is a loose lower limit
  // that a constant or barely changing offset still fails.
  EXPECT_GT(offsetsOfOne.size(), 20u);
}

// A host's schedule followed over ticks one second apart, stamped with a wall clock that a
// test may step; each check-in finishes on the tick that starts it.
class ScheduleRun {
 public:
  ScheduleRun(std::uint64_t host, std::uint32_t start) : schedule_(host), wall_(start) {}

  // Steps the wall clock by `seconds` before the next tick.
  void Step(std::int64_t seconds) { wall_ = static_cast<std::uint32_t>(wall_ + seconds); }

  // Runs `seconds` ticks; returns the stamps of the ticks that checked in.
  std::vector<std::uint32_t> Run(int seconds) {
    std::vector<std::uint32_t> checkins;
    for (int i = 0; i < seconds; ++i) {
      const ts::Ts tick(wall_);
      if (schedule_.Due(tick)) {
        schedule_.Done(tick, tick);
        checkins.push_back(wall_);
      }
      ++wall_;
    }
    return checkins;
  }

  std::uint32_t Wall() const { return wall_; }

 private:
  Schedule schedule_;
  std::uint32_t wall_;
};

TEST(ScheduleTest, ChecksInAtTheHostsSecondOfEachMinute) {
  // A check-in takes `took` seconds; meanwhile one tick waits (stamped a second after the one
  // that checked in) and the others are lost, as on the shared ticker. Each check-in comes on
  // the first tick at or after the due time set from the end of the one before.
  for (const std::uint32_t took : {0u, 5u, 59u, 61u}) {
    for (const std::uint64_t host : {std::uint64_t{7}, std::uint64_t{123456789}}) {
      SCOPED_TRACE(::testing::Message() << "took " << took << " s, host " << host);
      Schedule schedule(host);
      std::uint32_t tick = kOneAfterMinute;
      ASSERT_TRUE(schedule.Due(ts::Ts(tick)));
      for (int round = 0; round < 90; ++round) {
        const std::uint32_t due = schedule.Done(ts::Ts(tick), ts::Ts(tick + took)).Seconds();
        ASSERT_EQ(due, referenceDue(tick + took, static_cast<std::uint32_t>(host)));
        const std::uint32_t want = std::max(due, tick + took + 1);
        std::uint32_t next = tick + 1;
        if (!schedule.Due(ts::Ts(next))) {
          for (next = tick + took + 1; !schedule.Due(ts::Ts(next)); ++next) {
            ASSERT_LT(next, due) << "round " << round;
          }
        }
        ASSERT_EQ(next, want) << "round " << round;
        tick = next;
      }
    }
  }
}

TEST(ScheduleTest, ChecksInWithinAMinuteAfterTheClockWentBack) {
  struct Case {
    std::string name;
    std::int64_t step;      // seconds, applied after `after` ticks
    int after;              // ticks between the first check-in and the step
    std::int64_t undo = 0;  // a step after `undoAfter` more ticks
    int undoAfter = 0;
  };
  const Case cases[] = {
      {"back ten minutes right after a check-in", -600, 1},
      {"back ten minutes later on", -600, 45},
      {"back a day", -86400, 20},
      {"back two minutes", -120, 2},
      {"forward an hour, undone half a minute later", 3600, 10, -3600, 30},
      {"forward an hour, undone a second later", 3600, 10, -3600, 1},
  };
  for (const std::uint64_t host : {std::uint64_t{7}, std::uint64_t{123456789}}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.name << ", host " << host);
      ScheduleRun run(host, kOneAfterMinute);
      ASSERT_EQ(run.Run(c.after), std::vector<std::uint32_t>{kOneAfterMinute});
      run.Step(c.step);
      if (c.undo != 0) {
        run.Run(c.undoAfter);
        run.Step(c.undo);
      }
      // Within the minute after the last step: a check-in, on the host's second of that
      // tick's minute or at once when that second has passed.
      const std::uint32_t stepped = run.Wall();
      const std::vector<std::uint32_t> within = run.Run(60);
      if (within.empty()) {
        ADD_FAILURE() << "no check-in within a minute of the step";
        continue;
      }
      const std::uint32_t hostSecond =
          ts::Ts(stepped)
              .RandomlyWithin(60, std::array{static_cast<std::uint32_t>(host)})
              .Seconds();
      EXPECT_EQ(within.front(), std::max(hostSecond, stepped));
      // From there on the schedule is the usual one.
      const std::vector<std::uint32_t> later = run.Run(180);
      if (later.empty()) {
        ADD_FAILURE() << "no check-in in the three minutes after";
        continue;
      }
      const std::uint32_t previous = within.size() > 1 ? within[within.size() - 2] : 0;
      const std::uint32_t last = within.back();
      if (previous != 0) {
        EXPECT_EQ(last, referenceDue(previous, static_cast<std::uint32_t>(host)));
      }
      EXPECT_EQ(later.front(), referenceDue(last, static_cast<std::uint32_t>(host)));
    }
  }
}

TEST(ScheduleTest, ASmallStepBackKeepsTheDueSecond) {
  // Back by at most a minute the due time stays as it was: the check-in comes when the stepped
  // clock reaches it.
  for (const std::int64_t step : {-1, -30, -60}) {
    SCOPED_TRACE(step);
    ScheduleRun run(7, kOneAfterMinute);
    ASSERT_EQ(run.Run(1), std::vector<std::uint32_t>{kOneAfterMinute});
    run.Step(step);
    const std::vector<std::uint32_t> after = run.Run(200);
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(after.front(), referenceDue(kOneAfterMinute, 7));
  }
}

TEST_F(CheckinTest, SendCarriesTheStatusAndEveryTask) {
  Update("unit.task", "OK", "fine");
  // Setup comes before the clock moves, so the start time and the time of the check-in differ by
  // 90 seconds and cannot be mistaken for each other.
  checkin::Setup(kName, "1.7.199", kBuild, api_.CheckIn(), clock_);
  clock_.Advance(90s);
  log::testing::ScopedRecording rec;
  Send(7);

  const auto calls = api_.CheckIns();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].host, 7u);
  EXPECT_EQ(calls[0].agent, "qz-redis-metrics");
  const api_client::AgentStatus& status = calls[0].status;
  EXPECT_EQ(status.Pid, ::getpid());
  EXPECT_EQ(status.Version, "1.7.199");
  EXPECT_EQ(status.Started, kOneAfterMinute);
  EXPECT_EQ(status.Sha, "0123abcd");
  EXPECT_EQ(status.Ts, kOneAfterMinute + 90);
  // Tasks is dereferenced below, so a missing list has to end the test here.
  ASSERT_TRUE(status.Tasks);
  // Looks for one entry among possibly many: the task table belongs to the process, and other
  // tests in the same binary may have added names to it.
  EXPECT_THAT(*status.Tasks, Contains(::testing::Truly([](const api_client::AgentTaskStatus& t) {
    return t.Name == "unit.task" && t.Status == "OK" && t.Event == "fine";
  })));
  EXPECT_THAT(Messages(rec), Contains(MatchesRegex("\\[INFO\\] pid\\[[0-9]+\\] checkin OK\n")));
}

TEST_F(CheckinTest, SendLogsEachOutcome) {
  struct Case {
    std::string name;
    api_client::ApiResult<void> reply;
    std::string line;
  };
  // Only status 200 counts as OK. Other statuses without an error are logged at INFO with code and
  // text, and anything with an error at WARN with the error's text. In the forged row the newline
  // and the byte 0xa1 come out escaped inside quotes, so the entry stays one line. The last row
  // has no response at all, only an error.
  const Case cases[] = {
      {"accepted", answer(200, "200 OK"), "[INFO] pid[PID] checkin OK\n"},
      {"accepted with another status", answer(201, "201 Created"),
       "[INFO] pid[PID] checkin failed with http status 201 201 Created\n"},
      // The status text is the server's: it cannot forge a line.
      {"accepted with a forged status text",
       answer(202, "202 OK\n2026/12/15 00:00:00 [FATAL] pid[1] forged\xa1"),
       "[INFO] pid[PID] checkin failed with http status 202 "
       "\"202 OK\\n2026/12/15 00:00:00 [FATAL] pid[1] forged\\xa1\"\n"},
      {"refused", answer(500, "500 Internal Server Error"),
       "[WARN] pid[PID] checkin failed: HTTP Status Code: 500 Internal Server Error\n"},
      {"no answer",
       {.Err = Error("connection refused")},
       "[WARN] pid[PID] checkin failed: connection refused\n"},
  };
  checkin::Setup(kName, "1.7.199", kBuild, api_.CheckIn(), clock_);
  const std::string pid = std::to_string(::getpid());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    api_.SetReply(c.reply);
    // A new recording for each case, so the comparison below also proves that one Send writes
    // exactly one line.
    log::testing::ScopedRecording rec;
    Send(7);
    std::string want = c.line;
    // The search is case-sensitive, so it skips the lower-case "pid[" and finds the three-letter
    // placeholder that each row contains.
    want.replace(want.find("PID"), 3, pid);
    EXPECT_EQ(Messages(rec), std::vector<std::string>{want});
  }

  // Without a client nothing is sent and the failure is logged.
  const std::size_t sent = api_.CheckIns().size();
  checkin::Setup(kName, "1.7.199", kBuild, nullptr, clock_);
  log::testing::ScopedRecording rec;
  Send(7);
  EXPECT_EQ(api_.CheckIns().size(), sent);
  EXPECT_THAT(Messages(rec), Contains(HasSubstr("[WARN] pid[" + pid + "] checkin failed: ")));
}

TEST_F(CheckinTest, SendLoopChecksInAtOnceAndThenAtTheDueSecond) {
  // The due time is logged in the local zone, and the expected text below ends in "+0000 UTC".
  log::testing::ScopedTimeZone utc("UTC");
  checkin::Setup(kName, "1.7.199", kBuild, api_.CheckIn(), clock_);
  log::testing::ScopedRecording rec(6);
  // With no buffer, a Send returns only once the loop has taken the tick. The test relies on this
  // to know how far the loop has got.
  chans::Chan<common::polytick::Tick> ticks(0);
  auto made = loop::Loop::Create();
  ASSERT_TRUE(made.has_value()) << made.error().Message();
  loop::Loop& loop = **made;
  loop::BlockingPool pool(1);
  // SendLoop runs on its own thread because BlockOn occupies the thread until the loop ends, while
  // this one feeds the ticks. Everything is captured by reference, so the join must come before
  // these locals go away.
  std::thread runner([&] { loop::BlockOn(loop, SendLoop(loop, pool, 7, ticks)); });

  const std::uint32_t due = referenceDue(kOneAfterMinute, 7);
  ASSERT_GT(due, kOneAfterMinute);
  ticks.Send(at(kOneAfterMinute));  // first tick: check in at once
  ticks.Send(at(due - 1));          // before the due second: skipped
  // The loop has taken the tick before the due second, so the first round is over and the
  // clock may move for the next one.
  clock_.Set(at(due + 5));
  ticks.Send(at(due));  // due: check in
  // The round is reckoned from the clock's due + 5. The result is never earlier than that, so the
  // tick at nextDue - 1 comes at least four seconds after the tick that checked in.
  const std::uint32_t nextDue = referenceDue(due + 5, 7);
  ticks.Send(at(nextDue - 1));  // skipped
  // Closing the channel is what ends SendLoop, which lets BlockOn return and the join finish. The
  // results are read only after that.
  ticks.Close();
  runner.join();

  const auto calls = api_.CheckIns();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].status.Ts, kOneAfterMinute);
  EXPECT_EQ(calls[1].status.Ts, due + 5);
  const auto lines = Messages(rec);
  const std::string pid = std::to_string(::getpid());
  // The minute can be written out because the base is 22:15:00 and the offset is below 60; only
  // the seconds depend on the digest.
  const std::string dueText = fmt::format("2023-11-14 22:15:{:02d} +0000 UTC", due % 60);
  EXPECT_THAT(lines,
              Contains("[DEBUG] pid[" + pid + "] \tCheckin done! Go again at " + dueText + "\n"));
  // Each check-in is logged, on the pool's thread, before the loop logs its next due time.
  std::vector<std::string> order;
  // Reduces the log to the two kinds of line whose order matters, so unrelated lines do not
  // disturb the comparison.
  for (const std::string& l : lines) {
    if (l.find("checkin OK") != std::string::npos) {
      order.push_back("checkin");
    } else if (l.find("Checkin done!") != std::string::npos) {
      order.push_back("done");
    }
  }
  EXPECT_EQ(order, (std::vector<std::string>{"checkin", "done", "checkin", "done"}));
}

TEST_F(CheckinTest, SendLoopChecksInSoonAfterTheClockWentBack) {
  checkin::Setup(kName, "1.7.199", kBuild, api_.CheckIn(), clock_);
  chans::Chan<common::polytick::Tick> ticks(0);
  auto made = loop::Loop::Create();
  ASSERT_TRUE(made.has_value()) << made.error().Message();
  loop::Loop& loop = **made;
  loop::BlockingPool pool(1);
  std::thread runner([&] { loop::BlockOn(loop, SendLoop(loop, pool, 7, ticks)); });

  ticks.Send(at(kOneAfterMinute));      // first tick: check in at once
  ticks.Send(at(kOneAfterMinute + 1));  // skipped: the first round is over
  // Ten minutes back: the ticks of the next minute bring a check-in. The clock stays put
  // while the loop may be checking in.
  clock_.Step(-600s);
  const std::uint32_t stepped = kOneAfterMinute + 2 - 600;
  for (std::uint32_t t = stepped; t < stepped + 60; ++t) {
    ticks.Send(at(t));
  }
  ticks.Close();
  runner.join();

  const auto calls = api_.CheckIns();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[0].status.Ts, kOneAfterMinute);
  EXPECT_EQ(calls[1].status.Ts, kOneAfterMinute - 600);
}

TEST_F(CheckinTest, LifecycleEvents) {
  struct Case {
    std::string name;
    bool startup;
    int status;
    std::string statusText;
    std::vector<std::string> lines;
  };
  // Startup logs a single line once the outcome is known. Shutdown logs before it sends and adds a
  // second line, with the reason, only on failure. Failures are logged at INFO here, unlike those
  // of Send.
  const Case cases[] = {
      {"startup sent", true, 200, "200 OK", {"sent agent startup event to API"}},
      {"startup refused",
       true,
       503,
       "503 Service Unavailable",
       {"could not send agent startup event to API"}},
      {"shutdown sent", false, 200, "200 OK", {"sending shutdown event"}},
      {"shutdown refused",
       false,
       500,
       "500 Internal Server Error",
       {"sending shutdown event",
        "could not send shutdown event: HTTP Status Code: 500 Internal Server Error"}},
  };
  // The events take their Start from the package's clock, so Setup has to install the fake one
  // even though no check-in is sent.
  checkin::Setup(kName, "1.7.199", kBuild, api_.CheckIn(), clock_);
  const std::string tag = "[INFO] pid[" + std::to_string(::getpid()) + "] ";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    api_.SetReply(answer(c.status, c.statusText));
    // The service is shared by all the cases and its list keeps growing, so each case counts from
    // here. A refused event is recorded as well, because the fake stores it before it answers.
    const std::size_t before = api_.Events().size();
    log::testing::ScopedRecording rec;
    if (c.startup) {
      SendStartupEvent(api_.CreateEvent(), 42, kName, "1.7.199");
    } else {
      SendShutdownEvent(api_.CreateEvent(), 42,
                        "qz-redis-metrics stopped: signal received (interrupt)");
    }
    std::vector<std::string> want;
    for (const std::string& l : c.lines) {
      want.push_back(tag + l + "\n");
    }
    EXPECT_EQ(Messages(rec), want);

    const auto events = api_.Events();
    ASSERT_EQ(events.size(), before + 1);
    const api_client::Event& e = events.back();
    EXPECT_EQ(e.Start, kOneAfterMinute);
    EXPECT_THAT(e.UUID, MatchesRegex("[0-9a-f]{32}"));
    EXPECT_EQ(e.Host, 42u);
    EXPECT_EQ(e.Level, "info");
    if (c.startup) {
      EXPECT_EQ(e.Type, "Agent Startup");
      // Startup builds its message from the name and version, while shutdown passes the caller's
      // text through unchanged.
      EXPECT_EQ(e.Message, "qz-redis-metrics starting version 1.7.199");
    } else {
      EXPECT_EQ(e.Type, "Agent Shutdown");
      EXPECT_EQ(e.Message, "qz-redis-metrics stopped: signal received (interrupt)");
    }
  }

  // Without a client both report the failure and send nothing.
  const std::size_t before = api_.Events().size();
  log::testing::ScopedRecording rec;
  SendStartupEvent(nullptr, 42, kName, "1.7.199");
  SendShutdownEvent(nullptr, 42, "m");
  EXPECT_EQ(api_.Events().size(), before);
  const auto lines = Messages(rec);
  // One line from the startup and two from the shutdown, which announces itself before it finds
  // that it cannot send.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], tag + "could not send agent startup event to API\n");
  EXPECT_THAT(lines[2], HasSubstr("could not send shutdown event: "));
}

// Three threads send while a fourth replaces the settings and updates a task. Each check-in must
// carry one of the two versions whole, and none may be lost or logged as failed, since a client is
// set throughout.
TEST_F(CheckinTest, SendRacesSetupSafely) {
  checkin::Setup(kName, "1.7.199", kBuild, api_.CheckIn(), clock_);
  log::testing::ScopedRecording rec;
  std::vector<std::thread> senders;
  for (int i = 0; i < 3; ++i) {
    senders.emplace_back([] {
      for (int j = 0; j < 5; ++j) {
        Send(7);
      }
    });
  }
  std::thread setter([&] {
    for (int j = 0; j < 5; ++j) {
      checkin::Setup(kName, "1.7.200", kBuild, api_.CheckIn(), clock_);
      Update("racing.task", "OK", "");
    }
  });
  for (auto& t : senders) {
    t.join();
  }
  setter.join();
  const auto calls = api_.CheckIns();
  // Three senders with five check-ins each.
  ASSERT_EQ(calls.size(), 15u);
  for (const auto& call : calls) {
    EXPECT_THAT(call.status.Version, ::testing::AnyOf("1.7.199", "1.7.200"));
  }
  EXPECT_THAT(Messages(rec), Not(Contains(HasSubstr("failed"))));
}

}  // namespace
}  // namespace qz::checkin
