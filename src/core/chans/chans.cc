#include "core/chans/chans.h"

namespace qz::chans {
namespace internal {

std::mutex& globalMutex() {
  static std::mutex mu;
  return mu;
}

}  // namespace internal

namespace {

int trySelectLocked(std::initializer_list<Case> cases) {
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
  std::lock_guard<std::mutex> lock(internal::globalMutex());
  return trySelectLocked(cases);
}

int Select(std::initializer_list<Case> cases, std::optional<Deadline> deadline) {
  std::unique_lock<std::mutex> lock(internal::globalMutex());
  if (int i = trySelectLocked(cases); i >= 0) {
    return i;
  }
  if (deadline && std::chrono::steady_clock::now() >= *deadline) {
    return -1;
  }
  internal::Waiter w;
  int i = 0;
  for (const Case& c : cases) {
    c.core->parkLocked(internal::RecvSlot{&w, i++, c.out});
  }
  auto fired = [&w] { return w.fired != internal::Waiter::kPending; };
  if (deadline) {
    w.cv.wait_until(lock, *deadline, fired);
  } else {
    w.cv.wait(lock, fired);
  }
  for (const Case& c : cases) {
    c.core->unparkLocked(&w);
  }
  return w.fired;  // kPending (-1) when the deadline passed first
}

}  // namespace qz::chans
