#include "agents/common/logerr.h"

#include <utility>

#include "log/log.h"

namespace qz::common {

currentError::currentError(std::chrono::nanoseconds interval, bool sticky, std::string prefix,
                           clock::Clock& clk)
    : interval_(interval), sticky_(sticky), prefix_(std::move(prefix)), clock_(&clk) {}

bool currentError::Update(const std::optional<Error>& err) {
  if (!err) {
    if (!sticky_) {
      lastErr_.reset();
      lastLog_ = {};
    }
    return false;
  }
  const auto now = clock_->Now();
  if (lastErr_ && lastErr_->Message() == err->Message()) {
    if (interval_ > std::chrono::nanoseconds::zero()) {
      if (now - lastLog_ >= interval_) {
        lastLog_ = now;
        log::Warnf("{} {}", prefix_, err->Message());
      }
    } else if (interval_ == std::chrono::nanoseconds::zero()) {
      log::Debugf("{} {}", prefix_, err->Message());
    }
    return false;
  }
  lastErr_ = err;
  lastLog_ = now;
  log::Warnf("{} {}", prefix_, err->Message());
  return true;
}

}  // namespace qz::common
