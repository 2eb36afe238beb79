// Cost of one tick handed to 25 subscribers. The ticker runs on a fake clock; each iteration
// moves the clock one period, waits until the ticker has distributed the tick and gone back to
// sleep, and takes the tick from every subscriber. The figure therefore includes waking the
// ticker's task and the measuring task once each.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "agents/common/polytick/polytick.h"

namespace qz::common::polytick {
namespace {

using namespace std::chrono_literals;

void BM_TickTo25Subscribers(benchmark::State& state) {
  clock::FakeClock fake(clock::TimePoint(1'700'000'000s));
  auto ticker = New(1s, -1ns, fake);
  std::vector<std::shared_ptr<Subscriber>> subs;
  for (int i = 0; i < 25; ++i) {
    subs.push_back(ticker->Subscribe("task" + std::to_string(i)));
  }
  Tick t;
  for (auto _ : state) {
    fake.AwaitSleepers(1);
    fake.Advance(1s);
    fake.AwaitSleepers(1);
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
