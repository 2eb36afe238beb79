#pragma once

// A Gate lets work in until it is closed, and tells when the work inside has left: how a
// stopping agent lets the tasks that must finish (the sender draining the samples queue, the
// connection rounds) end on their own while none starts anew.
//
//   std::optional<loop::Gate::Holder> in = gate.Enter();  // none once the gate is closed
//   if (!in) co_return;                                  // stopping: do not begin
//   ...                                                  // the holder leaves with its scope
//
//   co_await gate.Close(loop);  // elsewhere: no entry from now on; ends once none is inside
//
// A holder leaves when it is destroyed, also with the frame of a task stopped mid-wait (a
// Group's Stop, the loop's end). For the loop's thread only, like the rest of the package. The
// gate must outlive its holders and the waits of Close.

#include <cstddef>
#include <optional>
#include <utility>

#include "core/chans/chans.h"
#include "core/loop/loop.h"
#include "core/loop/task.h"

namespace qz::loop {

class Gate {
 public:
  // One unit of work inside the gate; moving it moves the stay.
  class Holder {
   public:
    Holder(Holder&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)) {}
    Holder& operator=(Holder&& other) noexcept {
      if (this != &other) {
        leave();
        gate_ = std::exchange(other.gate_, nullptr);
      }
      return *this;
    }
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;
    ~Holder() { leave(); }

   private:
    friend class Gate;
    explicit Holder(Gate* gate) : gate_(gate) {}
    void leave() {
      if (gate_ != nullptr) {
        std::exchange(gate_, nullptr)->leave();
      }
    }
    Gate* gate_;
  };

  Gate() = default;
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  // Enter lets one unit of work in; none once Close has been called.
  std::optional<Holder> Enter();
  // Close lets nothing in from now on; the task it returns ends once every holder has left
  // (at its first resumption when none is inside). Closing again waits the same way.
  Task<void> Close(Loop& loop);

  bool Closed() const { return closed_; }
  size_t Inside() const { return inside_; }

 private:
  void leave();

  size_t inside_ = 0;
  bool closed_ = false;
  chans::Signal drained_;  // closed once the gate is closed and empty
};

}  // namespace qz::loop
