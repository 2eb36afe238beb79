// Cost of the fault detection on the status collector's path: one observation through a
// registry holding the stall detector of the default configuration (two optimizers of 25
// models), with the heap allocations it makes; and one pass of the fault tracker's detection
// loop over a directory of 1,000 foreign fault files, the loop's coroutine run to its end on
// an event loop (which adds a few loop passes to each).

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>

#include <benchmark/benchmark.h>

#include "agents/afd/detector.h"
#include "agents/afd/tracker/tracker.h"
#include "core/loop/loop.h"
#include "core/loop/task.h"
#include "log/log.h"
#include "support/alloc_counter.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A busy server's numbers with some noise, never a stall.
qz::telemetry::LittleObservation observation(uint32_t i) {
  return {10'000.0 + static_cast<double>((i * 7919) % 400), 50.0 + static_cast<double>(i % 9),
          qz::ts::Ts(i)};
}

void BM_AddObservationStall(benchmark::State& state) {
  qz::afd::FaultDetector fd;
  if (fd.Register({"stall"})) {
    state.SkipWithError("stall detector not registered");
    return;
  }
  uint32_t i = 0;
  // Past warming up, so that both optimizers select a model on every observation.
  for (; i < 200; ++i) {
    fd.AddObservation(observation(i));
  }
  const int64_t before = qz::bench::AllocationCount();
  for (auto _ : state) {
    benchmark::DoNotOptimize(fd.AddObservation(observation(i++)));
  }
  state.counters["allocs_per_obs"] = benchmark::Counter(
      static_cast<double>(qz::bench::AllocationCount() - before) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_AddObservationStall);

class FaultDir {
 public:
  explicit FaultDir(int files) {
    std::string tmpl = (fs::temp_directory_path() / "afd_bench.XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
      std::abort();
    }
    dir_ = tmpl;
    const std::string content =
        "{\"start\":1700000000,\"uuid\":\"5f0c6d0e2b8a4c1d9e7f3a2b1c0d4e5f\",\"host\":9,"
        "\"type\":\"Redis Server Stall\",\"category\":\"stall\",\"metric\":\"\","
        "\"duration\":1,\"level\":\"warn\",\"score\":7.5,\"digest\":\"0\",\"message\":\"\","
        "\"meta\":\"\"}\n";
    for (int n = 0; n < files; ++n) {
      std::ofstream(dir_ / ("qz-other-agent-" + std::to_string(n) + ".fault")) << content;
    }
  }
  ~FaultDir() { fs::remove_all(dir_); }
  std::string Path() const { return dir_.string(); }

 private:
  fs::path dir_;
};

// One pass of the detection loop over 1,000 foreign files. Mode 1: every file is recent, so
// read and decoded, and as nobody takes the faults they are all read again on the next pass
// (the worst case). Mode 0: the files are older than the interlude, seen for the first time:
// listed and their times looked up. Mode 2: every file was seen before and is within its
// grace: only listed.
void BM_DetectionPass1000Files(benchmark::State& state) {
  const int64_t mode = state.range(0);
  const bool recent = mode == 1;
  qz::log::SetLevel(qz::log::LogLevel::WARN);
  FaultDir dir(1000);
  qz::afd::tracker::Tracker t;
  t.NotifyDir = dir.Path();
  t.Interlude = 2min;
  t.FaultFileName = "qz-redis-metrics-%s.fault";
  t.AgentName = "qz-redis-metrics";
  const auto now =
      recent ? std::chrono::system_clock::now() + 1s : std::chrono::system_clock::now() + 1h;
  qz::chans::Chan<qz::api_client::Event> detected(0);
  auto loop = qz::loop::Loop::Create();
  if (!loop) {
    state.SkipWithError(loop.error().Message().c_str());
    return;
  }
  for (auto _ : state) {
    qz::chans::Chan<qz::common::polytick::Tick> ticks(1);
    ticks.Send(now);
    ticks.Close();
    qz::loop::BlockOn(**loop, t.DetectFaults(**loop, ticks, detected));
    if (mode == 0) {
      // Forget the files again, so that each pass looks at them afresh.
      state.PauseTiming();
      t.FaultsSeen.clear();
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_DetectionPass1000Files)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->ArgName("mode")
    ->Unit(benchmark::kMicrosecond);

}  // namespace
