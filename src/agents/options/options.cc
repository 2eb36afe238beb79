/*
 * Uses one environment variable to tell whether a supervisor started the process and whether
 * descriptors 3 and 4 are to be logged.
 */
#include "agents/options/options.h"

#include <cstdlib>
#include <string_view>

#include "log/log.h"

namespace qz::options {
namespace {

constexpr const char* kSupervisorVariable = "__QZ_SUPERVISOR";
// The descriptors a supervisor hands over with the agent's standard streams.
constexpr int kStdoutFd = 3;
constexpr int kStderrFd = 4;

}  // namespace

bool IsSupervisorChild() {
  const char* v = std::getenv(kSupervisorVariable);
  return v != nullptr && *v != '\0';
}

void LogStdStreams() {
  const char* v = std::getenv(kSupervisorVariable);
  // Null is tested first because a string_view must not be built from it; "1" passes
  // IsSupervisorChild but stops here.
  if (v == nullptr || std::string_view(v) != "streams:1") {
    return;
  }
  for (auto [fd, label] : {std::pair{kStdoutFd, "(stdout)"}, std::pair{kStderrFd, "(stderr)"}}) {
    auto started = log::WriteStream(log::LogLevel::WARN, fd, label);
    if (!started) {
      // A failure does not end the loop, so descriptor 4 is still tried after 3 fails.
      log::Warnln("cannot copy", label, "into the log:", started.error().Message());
    }
  }
}

}  // namespace qz::options
