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

// What kind of failure an Error reports, for callers that react to the kind rather than the
// text (a refused connection prunes other candidates of the same port, a failed name look-up
// those of the same host).
enum class ErrorKind {
  kPlain,
  kNetwork,         // a network operation failed (dial, read, write)
  kNetworkDNS,      // a network operation failed because a name could not be resolved
  kNetworkRefused,  // a network operation failed because the peer refused the connection
  kTimeout,         // a network operation ran out of time
  kServerReply,     // the server answered with an error reply
};

class Error {
 public:
  explicit Error(std::string message, ErrorKind kind = ErrorKind::kPlain)
      : message_(std::move(message)), kind_(kind) {}

  const std::string& Message() const { return message_; }
  ErrorKind Kind() const { return kind_; }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string message_;
  ErrorKind kind_;
};

template <class T>
using Result = std::expected<T, Error>;

// Fail builds the unexpected side of a Result: `return qz::Fail("bad input");`.
inline std::unexpected<Error> Fail(std::string message, ErrorKind kind = ErrorKind::kPlain) {
  return std::unexpected<Error>(Error(std::move(message), kind));
}
inline std::unexpected<Error> Fail(Error error) { return std::unexpected<Error>(std::move(error)); }

}  // namespace qz
