#pragma once

// Error values for failures that the outside world can cause (network, disk, bad input,
// error replies). A function that can fail that way returns Result<T>; the caller decides
// whether and how to log the message, which is the exact text users and peers see.
//
// Error is a plain value: copyable, comparable, safe to pass between tasks.

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace qz {

class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}

  const std::string& Message() const { return message_; }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string message_;
};

template <class T>
using Result = std::expected<T, Error>;

// Fail builds the unexpected side of a Result: `return qz::Fail("bad input");`.
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}

}  // namespace qz
