// Cost of the status board to the agent: what the aggregator sender pays per sample (one
// lock, no allocation), and what one status reply costs the endpoint (a snapshot of a task
// table of typical size and its JSON text).

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "agents/board/board.h"
#include "support/alloc_counter.h"

namespace {

using qz::board::Board;
using qz::board::TaskRow;

void BM_RecordSample(benchmark::State& state) {
  Board board;
  uint32_t second = 0;
  const int64_t before = qz::bench::AllocationCount();
  for (auto _ : state) {
    board.RecordSample(qz::ts::Ts(++second / 2), 150, true);
  }
  state.counters["allocs/op"] =
      benchmark::Counter(static_cast<double>(qz::bench::AllocationCount() - before) /
                         static_cast<double>(state.iterations()));
}
BENCHMARK(BM_RecordSample);

void BM_StatusReply(benchmark::State& state) {
  Board board;
  board.SetIdentity("1.7.199", 77);
  board.SetRedisEndpoint(":****@127.0.0.1:6379/");
  board.RecordConnectError("127.0.0.1:6379: WRONGPASS invalid username-password pair");
  board.AddSecret("token");
  board.RecordApiError("POST /events: HTTP Status Code: 503 Service Unavailable");
  std::vector<TaskRow> tasks;
  for (int i = 0; i < 16; ++i) {
    tasks.push_back({"task" + std::to_string(i), "OK", qz::ts::Ts(100), qz::ts::Ts(100)});
  }
  board.SetTasksSource([&tasks] { return tasks; });
  board.SetTicksMissedSource([] { return int64_t{3}; });
  size_t bytes = 0;
  for (auto _ : state) {
    const std::string reply = qz::board::ToJson(board.Snap()).dump();
    bytes = reply.size();
    benchmark::DoNotOptimize(reply.data());
  }
  state.counters["reply_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_StatusReply);

}  // namespace
