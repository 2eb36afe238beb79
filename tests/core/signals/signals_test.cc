#include "core/signals/signals.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <thread>

namespace qz::signals {
namespace {

TEST(SignalTextTest, NamesTheTerminationSignals) {
  EXPECT_EQ(SignalText(SIGINT), "interrupt");
  EXPECT_EQ(SignalText(SIGTERM), "terminated");
}

// In a child process: the blocked signal reaches the handler instead of killing the process.
TEST(HandleStandardSignalsDeathTest, DeliversTerminationToTheHandler) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        BlockStandardSignals();
        std::thread([] {
          HandleStandardSignals([](int sig) {
            std::fprintf(stderr, "got %s\n", SignalText(sig).c_str());
            std::_Exit(sig == SIGTERM ? 3 : 4);
          });
        }).detach();
        std::raise(SIGPIPE);  // ignored
        kill(getpid(), SIGTERM);
        std::this_thread::sleep_for(std::chrono::seconds(30));
      },
      ::testing::ExitedWithCode(3), "got terminated");
}

}  // namespace
}  // namespace qz::signals
