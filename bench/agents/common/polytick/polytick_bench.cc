// Cost of one tick handed to 25 subscribers. The ticker runs on a loop whose timers follow a
// fake clock; each iteration moves the clock one period, runs the loop until the ticker has
// distributed the tick and gone back to its wait, and takes the tick from every subscriber.
// The figure therefore includes one run of the loop on the calling thread, with its wait.
#include <benchmark/benchmark.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "agents/common/polytick/polytick.h"
#include "core/loop/loop.h"

namespace qz::common::polytick {
namespace {

using namespace std::chrono_literals;

void BM_TickTo25Subscribers(benchmark::State& state) {
  clock::FakeClock fake(clock::TimePoint(1'700'000'000s));
  auto made = loop::Loop::Create(loop::LoopOptions{.onTaskError = {}, .clock = &fake});
  if (!made) {
    throw std::runtime_error(made.error().Message());
  }
  loop::Loop& lp = **made;
  auto ticker = New(lp, 1s, -1ns, fake);
  std::vector<std::shared_ptr<Subscriber>> subs;
  for (int i = 0; i < 25; ++i) {
    subs.push_back(ticker->Subscribe("task" + std::to_string(i)));
  }
  Tick t;
  for (auto _ : state) {
    fake.Advance(1s);
    lp.RunUntilIdle();
    for (auto& s : subs) {
      s->C().TryRecv(&t);
    }
  }
  benchmark::DoNotOptimize(t);
  ticker->Stop();
  state.counters["dropped"] = static_cast<double>(ticker->Dropped());
}
BENCHMARK(BM_TickTo25Subscribers)->UseRealTime();

}  // namespace
}  // namespace qz::common::polytick
