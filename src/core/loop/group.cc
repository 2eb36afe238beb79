#include "core/loop/group.h"

#include <utility>

namespace qz::loop {

Group::Member Group::run(Loop&, Group&, Task<void> task) { co_await std::move(task); }

void Group::Spawn(Loop& loop, Task<void> task) {
  Member m = run(loop, *this, std::move(task));
  if (stopped_) {
    m.frame.destroy();
    return;
  }
  internal::Access::Schedule(loop, m.frame);
}

void Group::Stop() {
  stopped_ = true;
  while (members_.Linked()) {
    auto* m = static_cast<MemberLink*>(members_.Next());
    // A member spawned in this pass has not begun: its start sits in the ready queue.
    internal::Access::Unschedule(*m->loop, m->frame);
    m->frame.destroy();
  }
}

size_t Group::Size() const {
  size_t n = 0;
  for (const internal::Link* l = members_.Next(); l != &members_; l = l->Next()) {
    ++n;
  }
  return n;
}

}  // namespace qz::loop
