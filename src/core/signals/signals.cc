#include "core/signals/signals.h"

#include <pthread.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <csignal>
#include <cerrno>

#include "core/fd/io.h"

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
// the process ends by that signal; an inherited "ignore" keeps it ignored. The loop's thread
// is the only one that ever has the signal unblocked, and only for this moment.
void defaultEffect(int sig) {
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  ::raise(sig);  // delivered to this thread at once, now that it is unblocked here
  pthread_sigmask(SIG_BLOCK, &one, nullptr);
}

// Takes every termination request waiting on the signalfd and either queues it for the taker
// or, before anybody took them over, gives it its default effect.
void takeRequests(int fd) {
  signalfd_siginfo info;
  while (::read(fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    const int sig = static_cast<int>(info.ssi_signo);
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

}  // namespace

void BlockStandardSignals() {
  const sigset_t set = standardSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
}

Result<void> WatchStandardSignals(loop::Loop& loop) {
  // Never closed: the watch lasts as long as the process.
  static int watched = -1;
  if (watched >= 0) {
    return {};
  }
  const sigset_t set = standardSet();
  const int fd = ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
  if (fd < 0) {
    return Fail(fd::ErrorText("signalfd", "", errno));
  }
  if (auto r = loop.Watch(fd, EPOLLIN, [fd](uint32_t) { takeRequests(fd); }); !r) {
    ::close(fd);
    return Fail(r.error());
  }
  watched = fd;
  return {};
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
  auto queue = std::make_shared<chans::Chan<int>>(1);
  Taker& t = taker();
  sync::MutexLock lock(t.mu);
  t.queue = queue;
  return queue;
}

}  // namespace qz::signals
