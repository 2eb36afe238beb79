#pragma once

// Sets the process's time zone (TZ) for the guard's lifetime and restores the previous one.
// The time zone is process-wide: use it only in tests that run no other tasks meanwhile.

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace qz::log::testing {

class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    if (const char* old = std::getenv("TZ"); old != nullptr) {
      saved_ = old;
    }
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<std::string> saved_;
};

}  // namespace qz::log::testing
