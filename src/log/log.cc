#include "log/log.h"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <forward_list>
#include <system_error>
#include <thread>

#include "core/fd/io.h"
#include "core/fd/unique_fd.h"
#include "core/sync/mutex.h"

namespace qz::log {
namespace {

// Keeps a process-wide object alive until the very end: tasks that still log while the
// process exits must not find it destroyed.
template <class T>
union NoDestroy {
  NoDestroy() : value() {}
  ~NoDestroy() {}
  T value;
};

// Longest line a stream copy accepts, without its line break.
constexpr std::size_t kMaxStreamLineBytes = 65536;
// Read errors in a row after which a stream copy gives up.
constexpr int kMaxStreamErrors = 5;

constexpr std::string_view kLevelNames[] = {"DISABLED", "FATAL",   "ERROR", "WARN",
                                            "INFO",     "VERBOSE", "DEBUG", "SOURCE"};

std::string_view levelName(LogLevel level) {
  const int l = static_cast<int>(level);
  return l >= 0 && l < 8 ? kLevelNames[l] : std::string_view("UNKNOWN");
}

// The line writer: the destination and the lock that keeps lines whole.
class LineWriter {
 public:
  LineWriter() : destination_(FdDestination(STDERR_FILENO)) {}

  void Put(std::string_view line) {
    sync::MutexLock lock(mu_);
    // Errors lose the line; there is nowhere better to report them.
    (void)destination_->Write(line);
  }

  std::unique_ptr<Destination> Swap(std::unique_ptr<Destination> destination) {
    sync::MutexLock lock(mu_);
    destination_.swap(destination);
    return destination;
  }

 private:
  sync::Mutex mu_;
  std::unique_ptr<Destination> destination_ QZ_GUARDED_BY(mu_);
};

LineWriter& lineWriter() {
  static NoDestroy<LineWriter> writer;
  return writer.value;
}

sync::Mutex& levelMutex() {
  static NoDestroy<sync::Mutex> mu;
  return mu.value;
}

std::atomic<bool> sourceOn{false};

// Appends "YYYY/MM/DD hh:mm:ss " in local time and, when on, "file.cc:LINE: ".
void appendHeader(detail::Buffer& out, const std::source_location& location) {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  fmt::format_to(fmt::appender(out), "{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", tm.tm_year + 1900,
                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (sourceOn.load(std::memory_order_relaxed)) {
    std::string_view file = location.file_name();
    if (const std::size_t slash = file.rfind('/'); slash != std::string_view::npos) {
      file.remove_prefix(slash + 1);
    }
    fmt::format_to(fmt::appender(out), "{}:{}: ", file, location.line());
  }
}

// Appends the message and the line break that ends it. A line feed inside the message is
// written as the two characters "\n": one message is one line whatever its text holds, so a
// reader of the log (or of the journal) can neither lose the tail of a message nor be shown a
// line that a message forged. A message that already ends with a line feed keeps it as its end.
void finishLine(detail::Buffer& out, std::string_view message) {
  if (!message.empty() && message.back() == '\n') {
    message.remove_suffix(1);
  }
  for (;;) {
    const std::size_t lf = message.find('\n');
    if (lf == std::string_view::npos) {
      break;
    }
    out.append(message.substr(0, lf));
    out.append(std::string_view("\\n"));
    message.remove_prefix(lf + 1);
  }
  out.append(message);
  out.push_back('\n');
  lineWriter().Put(std::string_view(out.data(), out.size()));
}

// Writes all of `data` to `fd`. With `blockSigpipe` the calling thread holds SIGPIPE back
// during the write and discards one it caused, so a vanished reader yields EPIPE instead of
// ending the process.
Result<std::size_t> writeAll(int fd, std::string_view data, bool blockSigpipe) {
  sigset_t pipeSet;
  sigset_t oldMask;
  bool alreadyPending = false;
  if (blockSigpipe) {
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    alreadyPending = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipeSet, &oldMask);
  }
  const std::expected<std::size_t, int> written = fd::WriteAll(fd, data);
  const int err = written ? 0 : written.error();
  if (blockSigpipe) {
    if (err == EPIPE && !alreadyPending) {
      const timespec zero{};
      sigtimedwait(&pipeSet, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  }
  if (err != 0) {
    return Fail(fd::ErrorText("write", "", err));
  }
  return *written;
}

class FdDest final : public Destination {
 public:
  explicit FdDest(int fd) : fd_(fd) {
    struct stat st {};
    pipeLike_ = ::fstat(fd, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
  }

  Result<std::size_t> Write(std::string_view line) override {
    return writeAll(fd_, line, pipeLike_);
  }

 private:
  int fd_;
  bool pipeLike_;
};

class LogfileDest final : public Destination {
 public:
  explicit LogfileDest(logfile::Writer&& writer) : writer_(std::move(writer)) {}

  Result<std::size_t> Write(std::string_view line) override { return writer_.Write(line); }

 private:
  logfile::Writer writer_;
};

// syslog(3) keeps the identifier pointer given to openlog, so every tag ever used stays alive
// for the rest of the process.
const char* keepSyslogIdent(std::string tag) {
  struct Idents {
    sync::Mutex mu;
    std::forward_list<std::string> kept QZ_GUARDED_BY(mu);
  };
  static NoDestroy<Idents> idents;
  sync::MutexLock lock(idents.value.mu);
  idents.value.kept.push_front(std::move(tag));
  return idents.value.kept.front().c_str();
}

class SyslogDest final : public Destination {
 public:
  Result<std::size_t> Write(std::string_view line) override {
    std::string_view text = line;
    if (!text.empty() && text.back() == '\n') {
      text.remove_suffix(1);
    }
    // The text is passed as an argument, never as the format.
    syslog(LOG_INFO, "%.*s", static_cast<int>(text.size()), text.data());
    return line.size();
  }
};

// Copies the lines of one stream into the log; runs on its own thread.
class StreamCopy {
 public:
  StreamCopy(LogLevel level, int fd, std::string label)
      : level_(level), fd_(fd), label_(std::move(label)) {
    if (!label_.empty()) {
      label_ += "  ";
    }
  }

  StreamCopy(StreamCopy&&) noexcept = default;
  StreamCopy& operator=(StreamCopy&&) = delete;

  void Run() {
    char chunk[4096];
    std::string line;
    bool skipping = false;  // dropping the rest of an overlong line
    for (;;) {
      const ssize_t n = ::read(fd_.Get(), chunk, sizeof chunk);
      if (n < 0) {
        const int err = errno;
        if (err == EINTR) {
          continue;
        }
        if (err == EAGAIN || err == EWOULDBLOCK) {
          pollfd p{.fd = fd_.Get(), .events = POLLIN, .revents = 0};
          ::poll(&p, 1, -1);
          continue;
        }
        if (!readError(fd::ErrnoText(err))) {
          return;
        }
        continue;
      }
      if (n == 0) {
        if (!skipping && !line.empty()) {
          lineDone(line);
        }
        return;
      }
      std::string_view data(chunk, static_cast<std::size_t>(n));
      while (!data.empty()) {
        const std::size_t lf = data.find('\n');
        const std::string_view part = data.substr(0, lf);
        data.remove_prefix(lf == std::string_view::npos ? data.size() : lf + 1);
        if (skipping) {
          skipping = lf == std::string_view::npos;
          continue;
        }
        line.append(part);
        if (lf != std::string_view::npos) {
          if (!lineDone(line)) {
            return;
          }
          line.clear();
        } else if (line.size() > kMaxStreamLineBytes + 1) {
          // Longer than the limit even if a carriage return ends it: drop it up to its end.
          line.clear();
          skipping = true;
          if (!readError(tooLong())) {
            return;
          }
        }
      }
    }
  }

 private:
  static std::string tooLong() {
    return fmt::format("line longer than {} bytes", kMaxStreamLineBytes);
  }

  // Handles one complete line; false when the copy must end.
  bool lineDone(std::string& line) {
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    if (line.size() > kMaxStreamLineBytes) {
      return readError(tooLong());
    }
    errors_ = 0;
    if (detail::Enabled(level_)) {
      detail::Buffer buf;
      buf.append(std::string_view(label_));
      buf.append(std::string_view(line));
      detail::Output(level_, std::string_view(buf.data(), buf.size()),
                     std::source_location::current());
    }
    return true;
  }

  // Reports a read error; false when it was one too many and the copy must end.
  bool readError(std::string_view error) {
    if (errors_ < kMaxStreamErrors) {
      ++errors_;
      detail::Empty(LogLevel::ERROR, fmt::format("error in log stream scanner: {}", error),
                    std::source_location::current());
      return true;
    }
    detail::Empty(LogLevel::ERROR, fmt::format("too many errors reading stream: {}", error),
                  std::source_location::current());
    return false;
  }

  LogLevel level_;
  fd::UniqueFd fd_;  // the stream read; closed when the copy ends
  std::string label_;
  int errors_ = 0;  // read errors since the last line
};

}  // namespace

std::string String(LogLevel level) {
  const int l = static_cast<int>(level);
  if (l >= 0 && l < 8) {
    return std::string(kLevelNames[l]);
  }
  return fmt::format("LogLevel({})", l);
}

void SetLevel(int level) {
  const int clamped = std::clamp(level, 0, 7);
  sync::MutexLock lock(levelMutex());
  const bool source = clamped == static_cast<int>(LogLevel::SOURCE);
  detail::currentLevel.store(source ? static_cast<int>(LogLevel::DEBUG) : clamped,
                             std::memory_order_relaxed);
  sourceOn.store(source, std::memory_order_relaxed);
}

void SetLevel(LogLevel level) { SetLevel(static_cast<int>(level)); }

LogLevel CurrentLevel() {
  return static_cast<LogLevel>(detail::currentLevel.load(std::memory_order_relaxed));
}

bool SourceLocations() { return sourceOn.load(std::memory_order_relaxed); }

std::unique_ptr<Destination> FdDestination(int fd) { return std::make_unique<FdDest>(fd); }

std::unique_ptr<Destination> SetDestination(std::unique_ptr<Destination> destination) {
  return lineWriter().Swap(std::move(destination));
}

Result<void> UseLogfile(const std::string& path, std::optional<logfile::Options> options) {
  const logfile::Options opts = options.value_or(logfile::Options{});
  Result<logfile::Writer> writer = logfile::New(path, opts.MaxSize, opts.MaxBackups);
  if (!writer) {
    return std::unexpected(writer.error());
  }
  // The previous destination is destroyed here, outside the line lock.
  SetDestination(std::make_unique<LogfileDest>(std::move(*writer)));
  return {};
}

Result<void> UseSyslog(std::string tag) {
  openlog(keepSyslogIdent(std::move(tag)), LOG_NDELAY, LOG_DAEMON);
  SetDestination(std::make_unique<SyslogDest>());
  return {};
}

Result<std::future<void>> WriteStream(LogLevel level, int fd, std::string label) {
  StreamCopy copy(level, fd, std::move(label));
  std::promise<void> done;
  std::future<void> future = done.get_future();
  try {
    std::thread([copy = std::move(copy), done = std::move(done)]() mutable {
      copy.Run();
      // Release the descriptor before telling anyone that the copy has ended.
      { StreamCopy finished = std::move(copy); }
      done.set_value();
    }).detach();
  } catch (const std::system_error& e) {
    return Fail(fmt::format("cannot start log stream copy: {}", e.what()));
  }
  return future;
}

void Untagged(std::string_view message, const std::source_location& location) {
  detail::Buffer buf;
  appendHeader(buf, location);
  finishLine(buf, message);
}

namespace detail {

void Output(LogLevel level, std::string_view message, const std::source_location& location) {
  Buffer buf;
  appendHeader(buf, location);
  buf.push_back('[');
  buf.append(levelName(level));
  buf.append(std::string_view("] "));
  if (currentLevel.load(std::memory_order_relaxed) >= static_cast<int>(LogLevel::INFO)) {
    fmt::format_to(fmt::appender(buf), "pid[{}] ", ::getpid());
  }
  finishLine(buf, message);
}

void ExitFatal() {
  // Other tasks keep running while the process ends, so nothing is torn down under them:
  // no exit handlers, no static destructors. Log lines are never buffered in the process.
  std::_Exit(1);
}

}  // namespace detail
}  // namespace qz::log
