#include "agents/checkin/task_health.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

#include "core/loop/loop.h"
#include "core/panic/panic.h"
#include "log/log.h"
#include "log/recording_destination.h"

namespace qz::checkin {
namespace {

using namespace std::chrono_literals;

TEST(UpdateTest, ExitedDependsOnPreviousWord) {
  struct Case {
    const char* name;
    const char* previous;  // nullptr: no entry yet
    const char* want;
  };
  // The stored word keeps a trace of how the task was doing: no entry, Started, OK or ExitedOK
  // give ExitedOK, the two Warn words give ExitedWarn, and the rest give plain Exited.
  const Case cases[] = {
      {"exit-fresh", nullptr, "ExitedOK"},         {"exit-ok", "OK", "ExitedOK"},
      {"exit-started", "Started", "ExitedOK"},     {"exit-exitedok", "ExitedOK", "ExitedOK"},
      {"exit-warn", "Warn", "ExitedWarn"},         {"exit-exitedwarn", "ExitedWarn", "ExitedWarn"},
      {"exit-error", "Error", "Exited"},           {"exit-timeout", "Timeout", "Exited"},
      {"exit-unfinished", "Unfinished", "Exited"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.previous != nullptr) {
      Update(c.name, c.previous, "");
    }
    Update(c.name, "Exited", "bye");
    EXPECT_EQ(Get(c.name), c.want);
  }
  // Exiting again after a plain "Exited" stays "Exited".
  Update("exit-error", "Exited", "");
  EXPECT_EQ(Get("exit-error"), "Exited");
  bool found = false;
  // Tasks returns the entries of other tests as well, so the one wanted is searched for, and found
  // proves that the checks inside ran.
  for (const auto& entry : Tasks()) {
    if (entry.Name == "exit-warn") {
      found = true;
      EXPECT_EQ(entry.Status, "ExitedWarn");
      EXPECT_EQ(entry.Event, "bye");
      EXPECT_GT(entry.Ts.Seconds(), 0u);
    }
  }
  EXPECT_TRUE(found);
}

TEST(UpdateTest, RemembersWhenATaskWasLastOk) {
  EXPECT_FALSE(LastOkTimes().contains("lastok-never"));
  Update("lastok-never", "Started", "");
  Update("lastok-never", "Error", "down");
  EXPECT_FALSE(LastOkTimes().contains("lastok-never"));

  // Taken before the update because this test uses the real clock. The stored time must lie
  // between two readings, in whole seconds with both ends allowed.
  const ts::Ts before = ts::Ts::Now();
  Update("lastok-task", "OK", "");
  Update("lastok-task", "Error", "down");
  // Error came just before, so the exit is not turned into ExitedOK. The time from the OK two
  // updates earlier must survive both later words.
  Update("lastok-task", "Exited", "");  // stored as "Exited", which is not "OK"
  const auto times = LastOkTimes();
  ASSERT_TRUE(times.contains("lastok-task"));
  EXPECT_GE(times.at("lastok-task").Seconds(), before.Seconds());
  EXPECT_LE(times.at("lastok-task").Seconds(), ts::Ts::Now().Seconds());
  EXPECT_EQ(Get("lastok-task"), "Exited");
}

TEST(StateTest, HandleSetsWordsAndCrashesAfterExit) {
  auto state = Start("handle-task");
  EXPECT_EQ(state->Get(), "Started");
  state->Warn("slow");
  EXPECT_EQ(state->Get(), "Warn");
  state->CondOk(false);
  EXPECT_EQ(state->Get(), "Error");
  state->CondOk(true);
  EXPECT_EQ(state->Get(), "OK");
  state->Unfinished("half");
  EXPECT_EQ(state->Get(), "Unfinished");
  // The word before is Unfinished, so the exit is stored as plain Exited.
  state->Exit();
  EXPECT_EQ(state->Get(), "Exited");
  // A handle that has exited refuses further reports by throwing a Panic that names the task.
  // Another exception type would not be caught here and would fail the test.
  try {
    state->Ok();
    FAIL() << "no crash";
  } catch (const Panic& p) {
    EXPECT_STREQ(p.what(), "checkin OK for exited handle-task");
  }
  // A new Start under the same name begins again.
  auto again = Start("handle-task");
  EXPECT_EQ(again->Get(), "Started");
  { ExitOnScopeEnd guard(again); }
  EXPECT_EQ(again->Get(), "ExitedOK");
}

// The guard must notice that the handle has already exited. The Update by name sets the word back
// to OK, so a second exit by the guard would turn it into ExitedOK, and the final OK shows that
// there was none.
TEST(StateTest, ScopeEndLeavesATaskThatExitedItselfAsItIs) {
  auto state = Start("self-exit-task");
  state->Warn("slow");
  {
    ExitOnScopeEnd guard(state);
    state->Exit();
    EXPECT_EQ(state->Get(), "ExitedWarn");
    // A later Update under the same name shows whether the guard wrote again.
    Update("self-exit-task", "OK", "");
  }
  EXPECT_EQ(state->Get(), "OK");
}

// How many recorded lines contain the needle.
int count(log::testing::ScopedRecording& rec, std::string_view needle) {
  const std::vector<std::string> lines = rec.Lines();
  return static_cast<int>(std::count_if(lines.begin(), lines.end(), [needle](const auto& line) {
    return line.find(needle) != std::string::npos;
  }));
}

// A loop run by a thread of its own for the watchdogs, as the agent's task loop is.
class RunningLoop {
 public:
  RunningLoop() : loop_(std::move(*loop::Loop::Create())), thread_([this] { loop_->Run(); }) {}
  ~RunningLoop() {
    loop_->Stop();
    thread_.join();
  }
  loop::Loop& Get() { return *loop_; }

 private:
  std::unique_ptr<loop::Loop> loop_;
  std::thread thread_;
};

TEST(WatchdogTest, MarksLateTaskAndWarnsAtMostOnceAMinute) {
  log::testing::ScopedRecording captured;
  clock::FakeClock fake;
  RunningLoop loop;
  auto state = StartWithTimeout("watched", 10s, loop.Get(), fake);
  // Reporting every 5 s keeps it healthy.
  for (int i = 0; i < 4; ++i) {
    fake.AwaitSleepers(1);
    fake.Advance(5s);
    state->Ok();
  }
  fake.AwaitSleepers(1);
  EXPECT_EQ(Get("watched"), "OK");
  // Silent from here: late 10 s after the last report.
  fake.Advance(5s);
  fake.AwaitSleepers(1);
  EXPECT_EQ(Get("watched"), "OK");
  fake.Advance(5s);
  fake.AwaitSleepers(1);
  EXPECT_EQ(Get("watched"), "Timeout");
  EXPECT_EQ(count(captured, "[WARN] pid["), 1);
  EXPECT_EQ(count(captured, "checkin timeout for watched"), 1);
  // Still late: no new warning until a minute has passed since the first.
  for (int i = 0; i < 5; ++i) {
    fake.Advance(10s);
    fake.AwaitSleepers(1);
  }
  EXPECT_EQ(count(captured, "checkin timeout for watched"), 1);
  fake.Advance(10s);
  fake.AwaitSleepers(1);
  EXPECT_EQ(count(captured, "checkin timeout for watched"), 2);
  // The next report clears the condition.
  state->Ok();
  EXPECT_EQ(Get("watched"), "OK");
  state->Exit();
  EXPECT_EQ(Get("watched"), "ExitedOK");
}

// A handle dropped without Exit ends its watchdog, whose wait goes with it; a task without
// a limit has none.
TEST(WatchdogTest, EndsWithTheHandle) {
  clock::FakeClock fake;
  RunningLoop loop;
  auto unwatched = StartWithTimeout("unwatched", 0s, loop.Get(), fake);
  auto state = StartWithTimeout("dropped", 10s, loop.Get(), fake);
  fake.AwaitSleepers(1);
  state.reset();
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (fake.Sleepers() != 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(fake.Sleepers(), 0u);
  // Nothing marks the dropped task late any more.
  fake.Advance(1h);
  EXPECT_EQ(Get("dropped"), "Started");
  EXPECT_EQ(Get("unwatched"), "Started");
}

TEST(TaskHealthConcurrencyTest, ManyTasksReportAtOnce) {
  std::vector<std::thread> tasks;
  for (int i = 0; i < 8; ++i) {
    tasks.emplace_back([i] {
      // Four threads share each of the two names. An exit by one must not make another's Ok throw,
      // since an exception leaving a thread ends the process.
      const std::string name = "busy" + std::to_string(i % 2);
      for (int round = 0; round < 200; ++round) {
        auto state = Start(name);
        state->Ok();
        Tasks();
        state->Exit();
      }
    });
  }
  for (auto& t : tasks) {
    t.join();
  }
  // The last write to a name is an Exit, and the word before it can only be Started, OK or
  // ExitedOK, so every interleaving ends in the same word.
  EXPECT_EQ(Get("busy0"), "ExitedOK");
}

}  // namespace
}  // namespace qz::checkin
