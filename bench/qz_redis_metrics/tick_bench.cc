// One tick's in-process work of the status collector: parse an INFO reply (a full reply of a
// Redis 7 server with 61 per-command lines, as INFO ALL gives it), run the stall step, flatten
// the sample and encode it into binary datagrams.
#include <benchmark/benchmark.h>

#include <fstream>
#include <string>

#include "core/aggregator/encoding.h"
#include "qz_redis_metrics/stall.h"
#include "qz_redis_metrics/info_collector.h"
#include "support/alloc_counter.h"

namespace qz::redis_metrics {
namespace {

std::string loadReply() {
  std::ifstream in(QZ_INFO_REPLY_PATH);
  std::string line;
  std::string reply;
  while (std::getline(in, line)) {
    reply += line;
    reply += "\r\n";
  }
  return reply;
}

void BM_OneTick(benchmark::State& state) {
  const std::string reply = loadReply();
  StallAlerting stall(42);
  chans::Chan<api_client::Event> faults(0);
  chans::Chan<api_client::Event> events(40);
  // The collector keeps the names of its connection from one tick to the next.
  InfoNames names;
  std::string packet;
  packet.reserve(aggregator::kMaxDatagramBytes);
  uint32_t t = 1'700'000'000;
  size_t packets = 0;
  size_t points = 0;
  const int64_t allocationsBefore = qz::bench::AllocationCount();
  for (auto _ : state) {
    ++t;
    ParsedInfo parsed = ParseInfo(reply, 42, ts::Ts(t), t, names);
    stall.Step(parsed.sample, faults, events);
    // What the binary sender does with the sample.
    auto rest = parsed.sample.Points.begin();
    while (rest != parsed.sample.Points.end()) {
      const size_t n = aggregator::EncodeSampleBinbuf(parsed.sample, rest, packet,
                                                      aggregator::kMaxDatagramBytes);
      benchmark::DoNotOptimize(packet.data());
      std::advance(rest, static_cast<std::ptrdiff_t>(n));
      ++packets;
    }
    points = parsed.sample.GetNumMetrics();
  }
  const double iterations = static_cast<double>(state.iterations());
  state.counters["allocs/tick"] =
      static_cast<double>(qz::bench::AllocationCount() - allocationsBefore) / iterations;
  state.counters["points"] = static_cast<double>(points);
  state.counters["packets/tick"] = static_cast<double>(packets) / iterations;
}
BENCHMARK(BM_OneTick);

}  // namespace
}  // namespace qz::redis_metrics
