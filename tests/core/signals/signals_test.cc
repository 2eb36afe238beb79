#include "core/signals/signals.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <thread>

#include "core/loop/loop.h"

namespace qz::signals {
namespace {

// Watches the requests on a loop that a thread of its own runs, as the agent's task loop does.
// Called in the child process of a death test, after BlockStandardSignals; the loop lives as
// long as the child.
void watchOnALoop() {
  auto made = loop::Loop::Create();
  if (!made) {
    std::_Exit(10);
  }
  loop::Loop* loop = made->release();
  loop->Post([loop] {
    if (!WatchStandardSignals(*loop)) {
      std::_Exit(11);
    }
  });
  std::thread([loop] { loop->Run(); }).detach();
}

TEST(SignalTextTest, NamesTheTerminationSignals) {
  EXPECT_EQ(SignalText(SIGINT), "interrupt");
  EXPECT_EQ(SignalText(SIGTERM), "terminated");
}

// In a child process: once taken over, a termination request reaches the handler instead of
// killing the process.
TEST(HandleStandardSignalsDeathTest, DeliversTerminationToTheHandler) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        BlockStandardSignals();
        watchOnALoop();
        const auto requests = TakeStandardSignals();
        std::raise(SIGPIPE);  // ignored
        kill(getpid(), SIGTERM);
        const int sig = *requests->Recv();
        std::fprintf(stderr, "got %s\n", SignalText(sig).c_str());
        std::_Exit(sig == SIGTERM ? 3 : 4);
      },
      ::testing::ExitedWithCode(3), "got terminated");
}

// Before anybody takes the requests over, each has the effect it would have on a process that
// handles no signal: the default ends the process by that signal, an inherited "ignore" keeps
// it ignored (the later SIGTERM, not the SIGINT, ends the process).
TEST(HandleStandardSignalsDeathTest, BeforeTakeOverSignalsHaveTheirDefaultEffect) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    EXPECT_EXIT(
        {
          BlockStandardSignals();
          watchOnALoop();
          kill(getpid(), sig);
          std::this_thread::sleep_for(std::chrono::seconds(30));
          std::_Exit(0);
        },
        ::testing::KilledBySignal(sig), "");
  }
  EXPECT_EXIT(
      {
        std::signal(SIGINT, SIG_IGN);
        BlockStandardSignals();
        watchOnALoop();
        kill(getpid(), SIGINT);
        kill(getpid(), SIGTERM);
        std::this_thread::sleep_for(std::chrono::seconds(30));
        std::_Exit(0);
      },
      ::testing::KilledBySignal(SIGTERM), "");
}

// A request that comes before the watch is not lost: it waits, blocked, and the watch takes it.
TEST(HandleStandardSignalsDeathTest, ARequestBeforeTheWatchWaitsForIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        BlockStandardSignals();
        const auto requests = TakeStandardSignals();
        kill(getpid(), SIGINT);
        watchOnALoop();
        std::_Exit(*requests->Recv() == SIGINT ? 3 : 4);
      },
      ::testing::ExitedWithCode(3), "");
}

}  // namespace
}  // namespace qz::signals
