#include "agents/sys/missed_ticks.h"

#include <chrono>

#include "agents/common/polytick/cadence.h"

namespace qz::sys {

void GetMissedMultiticks(chans::Chan<telemetry::Sample>& samples, uint64_t host,
                         const std::string& program,
                         const std::vector<std::shared_ptr<common::polytick::Ticker>>& tickers,
                         clock::Clock& clk) {
  const std::string prefix = "agents." + telemetry::ScrubMetricNameComponent(program) + ".";
  std::vector<int64_t> lastDropped(tickers.size(), 0);
  std::vector<bool> seenStopped(tickers.size(), false);
  size_t running = tickers.size();
  // A private one-second timer, independent of the watched tickers. Seconds that pass while
  // the queue is full are skipped rather than made up in a burst of stale samples, and a step
  // of the wall clock re-aligns it instead of silencing it.
  common::polytick::Cadence timer(clk, std::chrono::seconds(1), clk.Now() + std::chrono::seconds(1));
  for (;;) {
    const clock::TimePoint now = *timer.Next();

    telemetry::Sample sample;
    sample.Host = host;
    sample.Timestamp = ts::Ts(static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count()));
    int64_t sum = 0;
    for (size_t i = 0; i < tickers.size(); ++i) {
      const int64_t dropped = tickers[i]->Dropped();
      sum += dropped;
      if (seenStopped[i]) {
        continue;
      }
      if (tickers[i]->Stopped()) {
        seenStopped[i] = true;
        --running;
      }
      if (dropped == lastDropped[i]) {
        continue;
      }
      lastDropped[i] = dropped;
      for (const auto& [name, count] : tickers[i]->DroppedDetails()) {
        if (name == "ticker" || count == 0) {
          continue;
        }
        const std::string scrubbed = telemetry::ScrubMetricNameComponent(name);
        if (!scrubbed.empty()) {
          sample.Add(prefix + scrubbed + ".dropped_ticks", static_cast<double>(count),
                     telemetry::kTypeGauge);
        }
      }
    }
    sample.Add(prefix + "dropped_ticks", static_cast<double>(sum), telemetry::kTypeCounter);
    if (running > 0) {
      samples.Send(std::move(sample));
      continue;
    }
    samples.Offer(std::move(sample));
    return;
  }
}

}  // namespace qz::sys
