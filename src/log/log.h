#pragma once

// The process-wide leveled logger. Every task writes its diagnostics through it. A message is
// written when the configured threshold is at or above its level; each line carries the local
// date and time, optionally the caller's source file and line, the level name in brackets,
// the process ID (when the threshold is INFO or above) and the message:
//
//   2016/05/19 12:35:22 [INFO] pid[4242] text
//   2016/05/19 12:35:22 [WARN] text                  (threshold WARN or below)
//   2016/05/19 12:35:22 main.cc:42: [DEBUG] text     (threshold SOURCE)
//
// A message is always one line: a line feed inside it is written as the two characters "\n"
// (a line feed that ends it ends the line), whichever the destination.
//
// Lines go to standard error until the destination is switched to a rotating log file
// (UseLogfile) or to syslog (UseSyslog).
//
// Every function here is safe to call from any task at any time. Each line is written with
// one write call under the line writer's lock, so lines of different tasks never interleave.
// A message below the threshold costs one atomic load: it is neither formatted nor tagged.
//
// Message forms: Print/Warn/Debug/Fatal/Write concatenate the text forms of their operands,
// with one space between two adjacent operands only when neither is text (strings and
// characters are text); the -f forms take a {fmt} format string checked at compile time; the
// -ln forms join the operands with single spaces and end the message with a line break.

#include <atomic>
#include <cstddef>
#include <future>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "core/error/error.h"
#include "log/logfile/logfile.h"

namespace qz::log {

enum class LogLevel : int {
  DISABLED = 0,  // threshold only: nothing is written
  FATAL = 1,
  ERROR = 2,
  WARN = 3,
  INFO = 4,
  VERBOSE = 5,
  DEBUG = 6,
  SOURCE = 7,  // threshold only: DEBUG plus source locations
};

// The level's name as lines carry it ("WARN"); "LogLevel(N)" for a value outside 0..7.
std::string String(LogLevel level);

// SetLevel sets the threshold. The value is clamped to 0..7; SOURCE (7) stores DEBUG and turns
// source locations on, any other value turns them off.
void SetLevel(int level);
void SetLevel(LogLevel level);

// The current threshold (never SOURCE; see SourceLocations).
LogLevel CurrentLevel();

// Whether lines carry the caller's source file and line.
bool SourceLocations();

// Destination receives finished lines, each one complete with its line break, one call per
// line. The logger owns the destination it is given and calls Write only while holding its
// line lock, so an implementation needs no locking of its own. A failed write loses the line;
// the logger ignores the error.
class Destination {
 public:
  virtual ~Destination() = default;
  virtual Result<std::size_t> Write(std::string_view line) = 0;
};

// A Destination writing to the descriptor `fd`, which stays owned by the caller. A write to a
// pipe or socket whose reader has gone fails with an error instead of raising SIGPIPE.
std::unique_ptr<Destination> FdDestination(int fd);

// SetDestination makes `destination` the target of every later line and returns the previous
// one. A line being written by another task completes on the previous destination first.
std::unique_ptr<Destination> SetDestination(std::unique_ptr<Destination> destination);

// UseLogfile switches the destination to the rotating file `path` (no options: no rotation,
// every backup kept). On error, e.g. the file cannot be opened, the destination stays as it
// was.
Result<void> UseLogfile(const std::string& path,
                        std::optional<logfile::Options> options = std::nullopt);

// UseSyslog switches the destination to syslog(3) under `tag`, facility daemon, priority info.
// Each line keeps its format, without the final line break.
Result<void> UseSyslog(std::string tag);

// WriteStream starts a task that copies the lines of the descriptor `fd` into the log, each
// prefixed by `label` and two spaces (when the label is not empty) and tagged with `level`,
// and returns at once. It takes ownership of `fd` and closes it when the task ends: at the end
// of the input, quietly, or at the sixth read error with no line read in between. Errors are
// written at ERROR level: "error in log stream scanner: ..." for the first five, then "too
// many errors reading stream: ...". A carriage return before a line feed is dropped; a last
// line without line feed counts; a line longer than 65536 bytes is dropped and counts as an
// error. The future becomes ready when the task has ended, all its lines written. Fails
// (closing `fd`) only when no thread can be started.
Result<std::future<void>> WriteStream(LogLevel level, int fd, std::string label);

// Untagged writes `message` with date, time and (when on) source location but without level
// tag or process ID, whatever the threshold. This is the line writer of the aggregator client.
void Untagged(std::string_view message,
              const std::source_location& location = std::source_location::current());

namespace detail {

// The threshold, read by every log call without a lock; written only by SetLevel.
inline std::atomic<int> currentLevel{static_cast<int>(LogLevel::INFO)};

inline bool Enabled(LogLevel level) {
  const int l = static_cast<int>(level);
  return l >= static_cast<int>(LogLevel::FATAL) &&
         currentLevel.load(std::memory_order_relaxed) >= l;
}

using Buffer = fmt::memory_buffer;

// Tags `message` and writes it as one line. `message` gets a line break unless it ends with
// one.
void Output(LogLevel level, std::string_view message, const std::source_location& location);

// Ends the process with exit status 1.
[[noreturn]] void ExitFatal();

template <class T>
inline constexpr bool kIsText =
    std::is_convertible_v<const T&, std::string_view> || std::is_same_v<T, char> ||
    std::is_same_v<T, const char*> || std::is_same_v<T, char*>;

// Appends the text form of one operand.
template <class T>
void AppendText(Buffer& out, const T& value) {
  if constexpr (std::is_same_v<T, const char*> || std::is_same_v<T, char*>) {
    const std::string_view text = value == nullptr ? std::string_view("(null)") : value;
    out.append(text);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    const std::string_view text = value;
    out.append(text);
  } else if constexpr (std::is_same_v<T, char>) {
    out.push_back(value);
  } else if constexpr (std::is_same_v<T, Error>) {
    out.append(std::string_view(value.Message()));
  } else {
    fmt::format_to(fmt::appender(out), "{}", value);
  }
}

// The first operand of a plain or line form. Converting to it records the caller's source
// location, which a trailing default argument cannot do after a parameter pack. It refers to
// the operand, which lives until the end of the call's full expression.
class Operand {
 public:
  template <class T>
  requires(!std::is_same_v<std::remove_cvref_t<T>, Operand>)
      Operand(const T& value,
              const std::source_location& location = std::source_location::current())
      : value_(&value), append_(&appendErased<T>), text_(kIsText<T>), location_(location) {}

  void Append(Buffer& out) const { append_(out, value_); }
  bool IsText() const { return text_; }
  const std::source_location& Location() const { return location_; }

 private:
  template <class T>
  static void appendErased(Buffer& out, const void* value) {
    AppendText(out, *static_cast<const T*>(value));
  }

  const void* value_;
  void (*append_)(Buffer&, const void*);
  bool text_;
  std::source_location location_;
};

// A format string checked against the argument types at compile time, with the caller's
// source location.
template <class... Args>
struct Format {
  template <class S>
  requires std::is_convertible_v<const S&, std::string_view>
  consteval Format(const S& s,
                   const std::source_location& location = std::source_location::current())
      : str(s), loc(location) {}

  fmt::format_string<Args...> str;
  std::source_location loc;
};

// The level operand of Write, recording the caller's source location.
struct Level {
  Level(LogLevel l, const std::source_location& location = std::source_location::current())
      : value(l), loc(location) {}

  LogLevel value;
  std::source_location loc;
};

template <class... Rest>
void AppendPlain(Buffer& out, const Operand& first, const Rest&... rest) {
  first.Append(out);
  if constexpr (sizeof...(Rest) > 0) {
    bool prevText = first.IsText();
    auto one = [&out, &prevText]<class T>(const T& value) {
      if (!prevText && !kIsText<T>) {
        out.push_back(' ');
      }
      AppendText(out, value);
      prevText = kIsText<T>;
    };
    (one(rest), ...);
  }
}

template <class... Rest>
void AppendLine(Buffer& out, const Operand& first, const Rest&... rest) {
  first.Append(out);
  ((out.push_back(' '), AppendText(out, rest)), ...);
  out.push_back('\n');
}

template <class... Rest>
void Plain(LogLevel level, const Operand& first, const Rest&... rest) {
  if (!Enabled(level)) {
    return;
  }
  Buffer buf;
  AppendPlain(buf, first, rest...);
  Output(level, std::string_view(buf.data(), buf.size()), first.Location());
}

template <class... Rest>
void Line(LogLevel level, const Operand& first, const Rest&... rest) {
  if (!Enabled(level)) {
    return;
  }
  Buffer buf;
  AppendLine(buf, first, rest...);
  Output(level, std::string_view(buf.data(), buf.size()), first.Location());
}

inline void Empty(LogLevel level, std::string_view message, const std::source_location& loc) {
  if (Enabled(level)) {
    Output(level, message, loc);
  }
}

template <class... Args>
void Formatted(LogLevel level, const Format<std::type_identity_t<Args>...>& format,
               Args&&... args) {
  if (!Enabled(level)) {
    return;
  }
  Buffer buf;
  fmt::format_to(fmt::appender(buf), format.str, std::forward<Args>(args)...);
  Output(level, std::string_view(buf.data(), buf.size()), format.loc);
}

}  // namespace detail

// FATAL: the message is written when the threshold is FATAL or above; then the process ends
// with exit status 1 in every case.
template <class... Rest>
[[noreturn]] void Fatal(const detail::Operand& first, const Rest&... rest) {
  detail::Plain(LogLevel::FATAL, first, rest...);
  detail::ExitFatal();
}
[[noreturn]] inline void Fatal(const std::source_location& loc = std::source_location::current()) {
  detail::Empty(LogLevel::FATAL, "", loc);
  detail::ExitFatal();
}
template <class... Args>
[[noreturn]] void Fatalf(detail::Format<std::type_identity_t<Args>...> format, Args&&... args) {
  detail::Formatted<Args...>(LogLevel::FATAL, format, std::forward<Args>(args)...);
  detail::ExitFatal();
}
template <class... Rest>
[[noreturn]] void Fatalln(const detail::Operand& first, const Rest&... rest) {
  detail::Line(LogLevel::FATAL, first, rest...);
  detail::ExitFatal();
}
[[noreturn]] inline void Fatalln(
    const std::source_location& loc = std::source_location::current()) {
  detail::Empty(LogLevel::FATAL, "\n", loc);
  detail::ExitFatal();
}

// WARN: written when the threshold is WARN or above.
template <class... Rest>
void Warn(const detail::Operand& first, const Rest&... rest) {
  detail::Plain(LogLevel::WARN, first, rest...);
}
inline void Warn(const std::source_location& loc = std::source_location::current()) {
  detail::Empty(LogLevel::WARN, "", loc);
}
template <class... Args>
void Warnf(detail::Format<std::type_identity_t<Args>...> format, Args&&... args) {
  detail::Formatted<Args...>(LogLevel::WARN, format, std::forward<Args>(args)...);
}
template <class... Rest>
void Warnln(const detail::Operand& first, const Rest&... rest) {
  detail::Line(LogLevel::WARN, first, rest...);
}
inline void Warnln(const std::source_location& loc = std::source_location::current()) {
  detail::Empty(LogLevel::WARN, "\n", loc);
}

// INFO: written when the threshold is INFO or above.
template <class... Rest>
void Print(const detail::Operand& first, const Rest&... rest) {
  detail::Plain(LogLevel::INFO, first, rest...);
}
inline void Print(const std::source_location& loc = std::source_location::current()) {
  detail::Empty(LogLevel::INFO, "", loc);
}
template <class... Args>
void Printf(detail::Format<std::type_identity_t<Args>...> format, Args&&... args) {
  detail::Formatted<Args...>(LogLevel::INFO, format, std::forward<Args>(args)...);
}
template <class... Rest>
void Println(const detail::Operand& first, const Rest&... rest) {
  detail::Line(LogLevel::INFO, first, rest...);
}
inline void Println(const std::source_location& loc = std::source_location::current()) {
  detail::Empty(LogLevel::INFO, "\n", loc);
}

// DEBUG: written when the threshold is DEBUG or above.
template <class... Rest>
void Debug(const detail::Operand& first, const Rest&... rest) {
  detail::Plain(LogLevel::DEBUG, first, rest...);
}
inline void Debug(const std::source_location& loc = std::source_location::current()) {
  detail::Empty(LogLevel::DEBUG, "", loc);
}
template <class... Args>
void Debugf(detail::Format<std::type_identity_t<Args>...> format, Args&&... args) {
  detail::Formatted<Args...>(LogLevel::DEBUG, format, std::forward<Args>(args)...);
}
template <class... Rest>
void Debugln(const detail::Operand& first, const Rest&... rest) {
  detail::Line(LogLevel::DEBUG, first, rest...);
}
inline void Debugln(const std::source_location& loc = std::source_location::current()) {
  detail::Empty(LogLevel::DEBUG, "\n", loc);
}

// Write writes the plain form of the operands at `level` when the threshold is at or above
// it. A level below FATAL is never written.
template <class... Rest>
void Write(detail::Level level, const Rest&... rest) {
  if (!detail::Enabled(level.value)) {
    return;
  }
  if constexpr (sizeof...(Rest) == 0) {
    detail::Output(level.value, "", level.loc);
  } else {
    detail::Buffer buf;
    [&buf](const auto& first, const auto&... others) {
      detail::AppendPlain(buf, detail::Operand(first), others...);
    }(rest...);
    detail::Output(level.value, std::string_view(buf.data(), buf.size()), level.loc);
  }
}

}  // namespace qz::log
