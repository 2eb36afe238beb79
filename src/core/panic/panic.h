#pragma once

// Panic is the project's crash: an exception thrown on a broken invariant (a send on a closed
// channel, a health setter after Exit, a failed internal check). Nothing but the restart
// runner catches it. It records the stack where it was made so that the crash report shows
// where the fault happened rather than where it was caught.
//
// Panic objects are immutable after construction and safe to read from any task.

#include <stdexcept>
#include <string>

namespace qz {

class Panic : public std::runtime_error {
 public:
  explicit Panic(const std::string& message);

  // The stack of the task at the point the Panic was made, one frame a line.
  const std::string& Stack() const { return stack_; }

 private:
  std::string stack_;
};

// CurrentStack returns the calling task's stack, one frame a line, skipping `skip` innermost
// frames besides CurrentStack itself.
std::string CurrentStack(int skip = 0);

}  // namespace qz
