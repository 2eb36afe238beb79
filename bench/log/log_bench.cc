// Cost of one log line: written to a file through the logger, and dropped below the
// threshold before any formatting.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "log/log.h"

namespace {

namespace fs = std::filesystem;

class LogFile {
 public:
  LogFile() {
    std::string tmpl = (fs::temp_directory_path() / "log_bench.XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
      std::abort();
    }
    dir_ = tmpl;
  }
  ~LogFile() {
    qz::log::SetDestination(qz::log::FdDestination(STDERR_FILENO));
    fs::remove_all(dir_);
  }
  std::string Path() const { return (dir_ / "agent.log").string(); }

 private:
  fs::path dir_;
};

void BM_InfoLineToLogfile(benchmark::State& state) {
  LogFile file;
  qz::log::SetLevel(qz::log::LogLevel::INFO);
  // Rotation on, as the agent runs it, so the size check is part of the cost.
  if (!qz::log::UseLogfile(file.Path(),
                           qz::logfile::Options{.MaxSize = 50'000'000, .MaxBackups = 2})) {
    state.SkipWithError("cannot open log file");
    return;
  }
  int n = 0;
  for (auto _ : state) {
    qz::log::Printf("redis connection {} failed: {}", ++n, "connection refused");
  }
}
BENCHMARK(BM_InfoLineToLogfile);

void BM_DebugfBelowThreshold(benchmark::State& state) {
  qz::log::SetLevel(qz::log::LogLevel::INFO);
  int n = 0;
  for (auto _ : state) {
    qz::log::Debugf("sample {} of {} sent", ++n, "127.0.0.1:8034");
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_DebugfBelowThreshold);

}  // namespace
