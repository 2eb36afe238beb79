#include "agents/prof/prof.h"

#include <gperftools/profiler.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "core/fd/io.h"
#include "core/fd/unique_fd.h"
#include "core/gofmt/duration.h"
#include "log/log.h"

namespace qz::prof {
namespace {

// One run of the CPU profiler. gperftools writes its profile to a file named by path; the
// run hands it an anonymous in-memory file through /proc/self/fd, so the profile never
// touches the disk and nothing is left behind whichever way the run ends. The profiler is
// stopped when the run is finished or destroyed. Owned by the profile task alone.
class cpuRun {
 public:
  static Result<cpuRun> Start() {
    ProfilerState state{};
    ProfilerGetCurrentState(&state);
    if (state.enabled != 0) {
      return Fail("cpu profiling already in use");
    }
    fd::UniqueFd fd(::memfd_create("qz-cpu-profile", MFD_CLOEXEC));
    if (!fd) {
      return Fail("memfd_create: " + fd::ErrnoText(errno));
    }
    const std::string path = fmt::format("/proc/self/fd/{}", fd.Get());
    cpuRun run(std::move(fd));
    if (ProfilerStart(path.c_str()) == 0) {
      return Fail("the CPU profiler did not start");
    }
    run.running_ = true;
    return run;
  }

  cpuRun(cpuRun&& other) noexcept
      : fd_(std::move(other.fd_)), running_(std::exchange(other.running_, false)) {}
  cpuRun& operator=(cpuRun&&) = delete;
  // The profiler is stopped before the descriptor it writes to is closed.
  ~cpuRun() { stop(); }

  // Finish stops the profiler and returns the profile's bytes.
  Result<std::string> Finish() {
    stop();
    std::string bytes;
    char buf[64 * 1024];
    for (off_t offset = 0;;) {
      const ssize_t n = ::pread(fd_.Get(), buf, sizeof buf, offset);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n < 0) {
        return Fail("reading the CPU profile: " + fd::ErrnoText(errno));
      }
      if (n == 0) {
        return bytes;
      }
      bytes.append(buf, static_cast<size_t>(n));
      offset += n;
    }
  }

 private:
  explicit cpuRun(fd::UniqueFd fd) : fd_(std::move(fd)) {}

  void stop() {
    if (running_) {
      ProfilerStop();
      running_ = false;
    }
  }

  fd::UniqueFd fd_;
  bool running_ = false;
};

}  // namespace

Result<void> Profile(const SendProfileFunc& send, uint64_t host, std::string_view name,
                     std::string_view option, clock::Clock& clk, chans::Signal* stop) {
  const size_t slash = option.find('/');
  if (slash == std::string_view::npos || option.find('/', slash + 1) != std::string_view::npos) {
    return Fail(fmt::format("prof: option '{}' isn't type/duration", option));
  }
  const std::string type(option.substr(0, slash));
  auto interval = gofmt::ParseDuration(option.substr(slash + 1));
  if (!interval) {
    return Fail(
        fmt::format("prof: bad duration in option '{}': {}", option, interval.error().Message()));
  }
  // A span of zero or less would post profiles back to back as fast as the service answers.
  if (interval->count() <= 0) {
    return Fail(fmt::format("prof: bad duration in option '{}': not a positive duration {}", option,
                            gofmt::FormatDuration(*interval)));
  }
  log::Printf("will send {} profile every {}", type, gofmt::FormatDuration(*interval));
  for (;;) {
    if (type != "cpu") {
      return Fail(fmt::format("prof: bad profile type in option '{}'", option));
    }
    auto run = cpuRun::Start();
    if (!run) {
      return Fail(fmt::format("prof: error starting CPU profile: {}", run.error().Message()));
    }
    if (!clk.SleepFor(*interval, stop)) {
      return {};
    }
    log::Debugf("sending {} profile", type);
    auto bytes = run->Finish();
    if (!bytes) {
      log::Warnln(bytes.error());
      continue;
    }
    if (!send) {
      log::Warnln("no API client has been set up");
      continue;
    }
    const api_client::ApiResult<void> sent = send(host, name, type, *bytes);
    if (sent.Err) {
      log::Warnln(*sent.Err);
    } else {
      log::Println("sent profile OK");
    }
  }
}

}  // namespace qz::prof
