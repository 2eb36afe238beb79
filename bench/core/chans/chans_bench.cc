// Cost of handing one value from one task to another through a channel.
#include <benchmark/benchmark.h>

#include <thread>

#include "core/chans/chans.h"

namespace qz::chans {
namespace {

// One value from a producer task to the measuring task; the state's iteration count is the
// number of values moved.
void BM_HandOver(benchmark::State& state) {
  const auto capacity = static_cast<size_t>(state.range(0));
  Chan<int> ch(capacity);
  std::thread producer([&] {
    try {
      for (int i = 0;; ++i) {
        ch.Send(i);
      }
    } catch (const Panic&) {
      // Closed by the measuring task: done.
    }
  });
  for (auto _ : state) {
    benchmark::DoNotOptimize(ch.Recv());
  }
  ch.Close();
  while (ch.Recv()) {
  }
  producer.join();
}
BENCHMARK(BM_HandOver)->Arg(0)->Arg(1)->Arg(400)->UseRealTime();

// An offer and a receive on the same task: the cost without any task switch.
void BM_OfferRecvSameTask(benchmark::State& state) {
  Chan<int> ch(1);
  for (auto _ : state) {
    ch.Offer(1);
    benchmark::DoNotOptimize(ch.Recv());
  }
}
BENCHMARK(BM_OfferRecvSameTask);

}  // namespace
}  // namespace qz::chans
