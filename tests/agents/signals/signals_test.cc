#include "agents/signals/signals.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <vector>

#include "core/chans/chans.h"
#include "core/loop/chan.h"
#include "core/loop/pool.h"
#include "support/loop_thread.h"

namespace qz::agents::signals {
namespace {

using namespace std::chrono_literals;

// What the test lets go of at its end; shared so that a call still waiting when the test ends
// does not outlive what it waits on.
std::shared_ptr<chans::Signal> gate() { return std::make_shared<chans::Signal>(); }

class TerminateTest : public ::testing::Test {
 protected:
  // A handler whose event call runs on a lane of its own: a call left waiting by one case
  // holds up no other.
  Handler handler(std::function<void(const std::string&)> send, ShutdownProc proc) {
    lanes_.push_back(std::make_unique<loop::BlockingPool>(1));
    return Handler{.name = "qz-redis-metrics",
                   .version = "1.7.199",
                   .sendShutdownEvent = std::move(send),
                   .lane = lanes_.back().get(),
                   .shutdown = std::move(proc),
                   .loop = &loop_.Loop(),
                   .deadline = 300ms,
                   .exit = nullptr};
  }

  void TearDown() override { held_->Close(); }

  const std::shared_ptr<chans::Signal> held_ = gate();
  testing::LoopThread loop_;
  std::vector<std::unique_ptr<loop::BlockingPool>> lanes_;
};

ShutdownProc ends(bool clean) {
  return
      [clean](std::string, std::shared_ptr<ProgressSlot>) -> loop::Task<bool> { co_return clean; };
}

TEST_F(TerminateTest, SummaryLineNamesHowFarBothGot) {
  std::string sentMessage;
  auto quickSend = [&](const std::string& m) { sentMessage = m; };
  auto hangingSend = [held = held_](const std::string&) { held->Wait(); };
  loop::Loop& loop = loop_.Loop();
  struct Case {
    std::string name;
    Handler h;
    std::string want;
  };
  const Case cases[] = {
      {"no procedure", handler(quickSend, nullptr),
       "qz-redis-metrics version 1.7.199 exiting on interrupt [event:sent] "},
      {"clean", handler(quickSend, ends(true)),
       "qz-redis-metrics version 1.7.199 exiting on interrupt [event:sent] [extra:clean]"},
      {"dirty", handler(quickSend, ends(false)),
       "qz-redis-metrics version 1.7.199 exiting on interrupt [event:sent] [extra:dirty]"},
      {"panic",
       handler(quickSend,
               [](std::string, std::shared_ptr<ProgressSlot>) -> loop::Task<bool> {
                 throw std::runtime_error("x");
                 co_return true;
               }),
       "qz-redis-metrics version 1.7.199 exiting on interrupt [event:sent] [extra:panic]"},
      {"event pending", handler(hangingSend, ends(true)),
       "qz-redis-metrics version 1.7.199 exiting on interrupt [event:timeout] [extra:clean]"},
      {"procedure hangs",
       handler(
           quickSend,
           [&loop, held = held_](std::string, std::shared_ptr<ProgressSlot> p) -> loop::Task<bool> {
             p->Store("sendToAggrExited");
             co_await loop::Select(loop, held->RecvCase());
             co_return true;
           }),
       "qz-redis-metrics version 1.7.199 exiting on interrupt [event:sent] "
       "[extra:timeout:sendToAggrExited]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Terminate(c.h, "interrupt"), c.want);
  }
  EXPECT_EQ(sentMessage, "qz-redis-metrics stopped: signal received (interrupt)");
}

// The deadline is kept on the calling thread: a loop that never comes back to the procedure
// cannot hold the process past it.
TEST_F(TerminateTest, AWedgedLoopCannotHoldTheProcessPastTheDeadline) {
  loop_.Loop().Post([held = held_] { held->Wait(); });
  EXPECT_EQ(Terminate(handler([](const std::string&) {}, ends(true)), "terminated"),
            "qz-redis-metrics version 1.7.199 exiting on terminated [event:sent] "
            "[extra:timeout:]");
}

TEST_F(TerminateTest, ExitsWithStatusZero) {
  int status = -1;
  Handler h = handler(nullptr, nullptr);
  h.exit = [&](int s) { status = s; };
  Terminate(h, "terminated");
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace qz::agents::signals
