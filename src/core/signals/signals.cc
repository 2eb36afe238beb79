#include "core/signals/signals.h"

#include <pthread.h>

#include <csignal>
#include <mutex>
#include <thread>

#include "core/sync/mutex.h"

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

// Where the watcher puts the requests once they have been taken over.
struct Taker {
  sync::Mutex mu;
  std::shared_ptr<chans::Chan<int>> queue QZ_GUARDED_BY(mu);  // empty until taken over
};

Taker& taker() {
  static Taker t;
  return t;
}

// Gives sig the effect it would have if nobody waited for it: with the default disposition
// the process ends by that signal; an inherited "ignore" keeps it ignored. The watcher is the
// only thread that ever has the signal unblocked, and only for this moment.
void defaultEffect(int sig) {
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  ::raise(sig);  // delivered to this thread at once, now that it is unblocked here
  pthread_sigmask(SIG_BLOCK, &one, nullptr);
}

// The watcher task: takes every termination request and either queues it for the taker or,
// before anybody took them over, gives it its default effect.
void watch() {
  const sigset_t set = standardSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) {
      continue;
    }
    std::shared_ptr<chans::Chan<int>> queue;
    {
      Taker& t = taker();
      sync::MutexLock lock(t.mu);
      queue = t.queue;
    }
    if (queue) {
      queue->Offer(sig);
    } else {
      defaultEffect(sig);
    }
  }
}

void startWatcher() {
  static std::once_flag started;
  std::call_once(started, [] { std::thread(watch).detach(); });
}

}  // namespace

void BlockStandardSignals() {
  const sigset_t set = standardSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
  startWatcher();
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

std::shared_ptr<chans::Chan<int>> TakeStandardSignals() {
  startWatcher();
  auto queue = std::make_shared<chans::Chan<int>>(1);
  Taker& t = taker();
  sync::MutexLock lock(t.mu);
  t.queue = queue;
  return queue;
}

void HandleStandardSignals(const std::function<void(int)>& handler) {
  const std::shared_ptr<chans::Chan<int>> queue = TakeStandardSignals();
  for (;;) {
    handler(*queue->Recv());
  }
}

}  // namespace qz::signals
