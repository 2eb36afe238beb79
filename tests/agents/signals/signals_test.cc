/*
 * Checks Terminate by the summary line it returns and by the status it passes to the exit hook.
 * One helper builds the handlers with a 300ms deadline, and the hooks that must hang block on a
 * shared gate. That gate is closed only after every case has run, so the hanging cases end by the
 * deadline and not because they were let go.
 */
#include "agents/signals/signals.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "core/chans/chans.h"

namespace qz::agents::signals {
namespace {

using namespace std::chrono_literals;

// A worker that waits until the test lets it go; shared so that a worker still waiting when
// the test ends does not outlive what it waits on.
std::shared_ptr<chans::Signal> gate() { return std::make_shared<chans::Signal>(); }

// Leaves exit null, so a test can go on after Terminate returns and read its line; a test of the
// status sets its own hook.
Handler handler(std::function<void(const std::string&)> send, ShutdownProc proc) {
  return Handler{.name = "qz-redis-metrics",
                 .version = "1.7.199",
                 .sendShutdownEvent = std::move(send),
                 .shutdown = std::move(proc),
                 .deadline = 300ms,
                 .exit = nullptr};
}

TEST(TerminateTest, SummaryLineNamesHowFarBothGot) {
  auto held = gate();
  std::string sentMessage;
  auto quickSend = [&](const std::string& m) { sentMessage = m; };
  auto hangingSend = [held](const std::string&) { held->Wait(); };
  struct Case {
    std::string name;
    Handler h;
    std::string want;
  };
  const Case cases[] = {
      {"no procedure", handler(quickSend, nullptr),
       "qz-redis-metrics version 1.7.199 exiting on interrupt [event:sent] "},
      {"clean", handler(quickSend, [](const std::string&, ProgressSlot&) { return true; }),
       "qz-redis-metrics version 1.7.199 exiting on interrupt [event:sent] [extra:clean]"},
      {"dirty", handler(quickSend, [](const std::string&, ProgressSlot&) { return false; }),
       "qz-redis-metrics version 1.7.199 exiting on interrupt [event:sent] [extra:dirty]"},
      {"panic",
       handler(quickSend,
               [](const std::string&, ProgressSlot&) -> bool { throw std::runtime_error("x"); }),
       "qz-redis-metrics version 1.7.199 exiting on interrupt [event:sent] [extra:panic]"},
      {"event pending",
       handler(hangingSend, [](const std::string&, ProgressSlot&) { return true; }),
       "qz-redis-metrics version 1.7.199 exiting on interrupt [event:timeout] [extra:clean]"},
      {"procedure hangs",
       handler(quickSend,
               [held](const std::string&, ProgressSlot& p) {
                 // The stored text is what the summary line shows after extra:timeout, so the line
                 // tells how far a stuck procedure got.
                 p.Store("sendToAggrExited");
                 held->Wait();
                 return true;
               }),
       "qz-redis-metrics version 1.7.199 exiting on interrupt [event:sent] "
       "[extra:timeout:sendToAggrExited]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Terminate(c.h, "interrupt"), c.want);
  }
  EXPECT_EQ(sentMessage, "qz-redis-metrics stopped: signal received (interrupt)");
  // Lets the workers of the two hanging cases return.
  held->Close();
}

TEST(TerminateTest, ExitsWithStatusZero) {
  int status = -1;
  // Neither a send nor a procedure is given, and exit must still be reached; -1 above makes a hook
  // that was never called fail the check.
  Handler h = handler(nullptr, nullptr);
  h.exit = [&](int s) { status = s; };
  Terminate(h, "terminated");
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace qz::agents::signals
