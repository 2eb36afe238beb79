#include "core/signals/signals.h"

#include <pthread.h>

#include <csignal>
#include <thread>

#include "core/chans/chans.h"

namespace qz::signals {
namespace {

sigset_t standardSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kStandardSignals) {
    sigaddset(&set, sig);
  }
  return set;
}

}  // namespace

void BlockStandardSignals() {
  const sigset_t set = standardSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
}

std::string SignalText(int sig) {
  switch (sig) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    default:
      return "signal " + std::to_string(sig);
  }
}

void HandleStandardSignals(const std::function<void(int)>& handler) {
  auto queue = std::make_shared<chans::Chan<int>>(1);
  // The receiving task only moves signals into the queue, so a handler that takes its time
  // never makes the kernel hold more than one pending signal of a kind.
  std::thread([queue] {
    const sigset_t set = standardSet();
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) == 0) {
        queue->Offer(sig);
      }
    }
  }).detach();
  for (;;) {
    handler(*queue->Recv());
  }
}

}  // namespace qz::signals
