/*
 * Keeps re-entering the loop's Run on a dedicated thread until it returns without throwing.
 */
#include "core/loop/thread.h"

#include <utility>

namespace qz::loop {

// runner_ is declared last, so loop_ and onEscape_ are set before the thread reads them.
Thread::Thread(Loop& loop, EscapeHandler onEscape)
    : loop_(loop), onEscape_(std::move(onEscape)), runner_([this] {
        for (;;) {
          try {
            loop_.Run();
            return;
          } catch (...) {
            if (onEscape_) {
              onEscape_(std::current_exception());
            }
          }
        }
      }) {}

Thread::~Thread() {
  loop_.Stop();
  runner_.join();
}

}  // namespace qz::loop
