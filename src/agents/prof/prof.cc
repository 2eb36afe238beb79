#include "agents/prof/prof.h"

#include <gperftools/profiler.h>
#include <sys/mman.h>

#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "core/loop/clock_sleep.h"
#include "core/fd/io.h"
#include "core/fd/sys.h"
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
    fd::SysResult<fd::UniqueFd> fd = fd::MemfdCreate("qz-cpu-profile", MFD_CLOEXEC);
    if (!fd) {
      return Fail(fd::ErrorText("memfd_create", "", fd.error()));
    }
    const std::string path = fmt::format("/proc/self/fd/{}", fd->Get());
    cpuRun run(std::move(*fd));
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
      const fd::SysResult<size_t> n = fd::Pread(fd_.Get(), buf, offset);
      if (!n) {
        return Fail(fd::ErrorText("reading the CPU profile", "", n.error()));
      }
      if (*n == 0) {
        return bytes;
      }
      bytes.append(buf, *n);
      offset += static_cast<off_t>(*n);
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

// One upload, on a pool thread: the call owns its copy of the upload function and the profile.
api_client::ApiResult<void> upload(const SendProfileFunc& send, uint64_t host,
                                   const std::string& name, const std::string& type,
                                   const std::string& bytes) {
  return send(host, name, type, bytes);
}

}  // namespace

loop::Task<Result<void>> Profile(loop::Loop& loop, loop::BlockingPool& pool, SendProfileFunc send,
                                 uint64_t host, std::string name, std::string option,
                                 clock::Clock& clk, chans::Signal* stop) {
  const size_t slash = option.find('/');
  if (slash == std::string::npos || option.find('/', slash + 1) != std::string::npos) {
    co_return Fail(fmt::format("prof: option '{}' isn't type/duration", option));
  }
  const std::string type = option.substr(0, slash);
  auto interval = gofmt::ParseDuration(std::string_view(option).substr(slash + 1));
  if (!interval) {
    co_return Fail(
        fmt::format("prof: bad duration in option '{}': {}", option, interval.error().Message()));
  }
  // A span of zero or less would post profiles back to back as fast as the service answers.
  if (interval->count() <= 0) {
    co_return Fail(fmt::format("prof: bad duration in option '{}': not a positive duration {}",
                               option, gofmt::FormatDuration(*interval)));
  }
  log::Printf("will send {} profile every {}", type, gofmt::FormatDuration(*interval));
  for (;;) {
    if (type != "cpu") {
      co_return Fail(fmt::format("prof: bad profile type in option '{}'", option));
    }
    auto run = cpuRun::Start();
    if (!run) {
      co_return Fail(fmt::format("prof: error starting CPU profile: {}", run.error().Message()));
    }
    if (!co_await loop::SleepOnClock(loop, clk, *interval, stop)) {
      co_return Result<void>{};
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
    const api_client::ApiResult<void> sent =
        co_await loop::RunBlocking(loop, pool, upload, send, host, name, type, std::move(*bytes));
    if (sent.Err) {
      log::Warnln(*sent.Err);
    } else {
      log::Println("sent profile OK");
    }
  }
}

}  // namespace qz::prof
