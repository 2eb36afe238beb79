#include "core/loop/gate.h"

#include "core/loop/chan.h"

namespace qz::loop {

std::optional<Gate::Holder> Gate::Enter() {
  if (closed_) {
    return std::nullopt;
  }
  ++inside_;
  return Holder(this);
}

Task<void> Gate::Close(Loop& loop) {
  closed_ = true;
  if (inside_ == 0) {
    drained_.Close();
  }
  co_await Select(loop, drained_.RecvCase());
}

void Gate::leave() {
  --inside_;
  if (closed_ && inside_ == 0) {
    drained_.Close();
  }
}

}  // namespace qz::loop
