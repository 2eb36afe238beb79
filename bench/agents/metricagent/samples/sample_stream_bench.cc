// Throughput and allocations of the sample relay's reading path: decoding a sniffer's stream of
// realistic query samples and passing each through the privacy filter, as the reader and the
// sender do between them. Streams of different lengths show that the cost per sample, and the
// memory the reader keeps, do not depend on how long the stream is.

#include <benchmark/benchmark.h>
#include <re2/re2.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>

#include "agents/metricagent/samples/sample_filter.h"
#include "agents/metricagent/samples/sample_stream.h"
#include "agents/metricagent/samples/stream_writer.h"
#include "support/alloc_counter.h"

namespace {

namespace sw = qz::metricagent::samples::testing;
using qz::metricagent::samples::PrivacyOptions;

// A sniffer's stream: descriptions, then samples of Redis commands of 20 to 300 bytes, a third
// with a tag comment, some with warnings.
std::string makeStream(int samples) {
  std::mt19937 rng(42);
  std::string out = sw::SampleTypes();
  const char* verbs[] = {"GET", "SET", "HGETALL", "ZADD", "LRANGE", "EVALSHA"};
  for (int i = 0; i < samples; ++i) {
    std::string text = std::string(verbs[rng() % 6]) + " user:" + std::to_string(rng() % 100000);
    text.append(rng() % 280, 'v');
    if (i % 3 == 0) {
      text += " /* app=web route=/checkout trace=" + std::to_string(rng()) + " */";
    }
    sw::Items v;
    int last = -1;
    v.Field(&last, 0).Uint(0xfff0000000000000ULL + static_cast<uint64_t>(i % 5000));
    v.Field(&last, 1).Text("0");
    v.Field(&last, 2).Text("default");
    v.Field(&last, 3).Text("10.0." + std::to_string(i % 256) + ".7:51000");
    v.Field(&last, 4).Uint(1234);
    v.Field(&last, 5).Uint(1700000000u + static_cast<uint32_t>(i));
    v.Field(&last, 6).Float(0.0001 * (i % 97));
    v.Field(&last, 7).Text(text);
    if (i % 10 == 0) {
      v.Field(&last, 13).Uint(1);
      int w = -1;
      v.Field(&w, 0).Text("Note").Field(&w, 1).Int(1003).Field(&w, 2).Text("w1").Uint(0);
    }
    v.Uint(0);
    out += sw::Message(sw::kSampleTypeId, v.bytes);
  }
  return out;
}

PrivacyOptions options(int mode) {
  PrivacyOptions o;
  if (mode == 1) {
    o.DisableSamplingText = true;
    o.SampleOnlyComments = true;
    o.CommentPattern = std::make_shared<re2::RE2>(R"(app=\w+)");
  }
  return o;
}

void BM_DecodeAndFilter(benchmark::State& state) {
  const int samples = static_cast<int>(state.range(0));
  const std::string stream = makeStream(samples);
  const PrivacyOptions privacy = options(static_cast<int>(state.range(1)));
  std::uint64_t decoded = 0;
  std::uint64_t allocs = 0;
  for (auto _ : state) {
    size_t pos = 0;
    qz::metricagent::samples::SampleStreamReader reader([&](std::span<char> buf) -> qz::Result<size_t> {
      const size_t n = std::min(buf.size(), stream.size() - pos);
      std::copy_n(stream.data() + pos, n, buf.data());
      pos += n;
      return n;
    });
    const auto before = qz::bench::AllocationCount();
    qz::api_client::QuerySample s;
    while (reader.Next(&s)) {
      qz::metricagent::samples::FilterSample(s, privacy);
      benchmark::DoNotOptimize(s);
      ++decoded;
    }
    allocs += static_cast<std::uint64_t>(qz::bench::AllocationCount() - before);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(decoded));
  state.SetBytesProcessed(static_cast<std::int64_t>(stream.size()) * state.iterations());
  state.counters["allocs_per_sample"] = static_cast<double>(allocs) / static_cast<double>(decoded);
}

BENCHMARK(BM_DecodeAndFilter)
    ->ArgNames({"samples", "comments"})
    ->Args({1000, 0})
    ->Args({1000, 1})
    ->Args({100000, 0})
    ->Args({100000, 1});

}  // namespace
