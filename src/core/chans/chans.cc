#include "core/chans/chans.h"

#include <vector>

namespace qz::chans {
namespace internal {

sync::Mutex& globalMutex() {
  static sync::Mutex mu;
  return mu;
}

namespace {

// The waiters this task completed while holding the global lock, to notify once it is
// released. Its capacity stays, so a steady hand-over allocates nothing here.
std::vector<std::shared_ptr<Waiter>>& pendingWakes() {
  thread_local std::vector<std::shared_ptr<Waiter>> pending;
  return pending;
}

}  // namespace

void wakeLocked(const std::shared_ptr<Waiter>& w, int fired) {
  w->fired = fired;
  pendingWakes().push_back(w);
}

Lock::Lock() { globalMutex().Lock(); }

Lock::~Lock() {
  globalMutex().Unlock();
  // A waiter reads `fired` under the lock, so it either saw it before waiting or is woken
  // here; the shared pointer keeps its condition variable alive even if it already left.
  auto& pending = pendingWakes();
  for (const auto& w : pending) {
    w->Notify();
  }
  pending.clear();
}

int Lock::Wait(ThreadWaiter& w, const std::optional<Deadline>& deadline) {
  // Nothing completed by this task may wait for its notification while it blocks itself.
  auto& pending = pendingWakes();
  for (const auto& p : pending) {
    p->Notify();
  }
  pending.clear();
  while (w.fired == Waiter::kPending) {
    if (!deadline) {
      w.cv.Wait(globalMutex());
    } else if (!w.cv.WaitUntil(globalMutex(), *deadline)) {
      break;  // the deadline passed; a completion that came with it still counts
    }
  }
  return w.fired;
}

}  // namespace internal

namespace {

int trySelectLocked(std::initializer_list<Case> cases) QZ_REQUIRES(internal::globalMutex()) {
  int i = 0;
  for (const Case& c : cases) {
    if (c.core->tryRecvLocked(c.out)) {
      return i;
    }
    ++i;
  }
  return -1;
}

}  // namespace

int TrySelect(std::initializer_list<Case> cases) {
  internal::Lock lock;
  return trySelectLocked(cases);
}

int Select(std::initializer_list<Case> cases, std::optional<Deadline> deadline) {
  internal::Lock lock;
  if (int i = trySelectLocked(cases); i >= 0) {
    return i;
  }
  if (deadline && std::chrono::steady_clock::now() >= *deadline) {
    return -1;
  }
  auto w = std::make_shared<internal::ThreadWaiter>();
  int i = 0;
  for (const Case& c : cases) {
    c.core->parkLocked(internal::RecvSlot{w, i++, c.out});
  }
  const int fired = lock.Wait(*w, deadline);
  for (const Case& c : cases) {
    c.core->unparkLocked(w.get());
  }
  return fired;  // kPending (-1) when the deadline passed first
}

}  // namespace qz::chans
