#include "agents/sys/missed_ticks.h"

#include <chrono>
#include <optional>

#include "core/loop/chan.h"

namespace qz::sys {

loop::Task<void> GetMissedMultiticks(
    loop::Loop& loop, chans::Chan<telemetry::Sample>& samples,
    chans::Chan<common::polytick::Tick>& seconds, uint64_t host, std::string program,
    std::vector<std::shared_ptr<common::polytick::Ticker>> tickers) {
  const std::string prefix = "agents." + telemetry::ScrubMetricNameComponent(program) + ".";
  std::vector<int64_t> lastDropped(tickers.size(), 0);
  std::vector<bool> seenStopped(tickers.size(), false);
  size_t running = tickers.size();
  for (;;) {
    const std::optional<common::polytick::Tick> now = co_await loop::Recv(loop, seconds);
    if (!now) {
      co_return;
    }

    telemetry::Sample sample;
    sample.Host = host;
    sample.Timestamp = ts::Ts(static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::seconds>(now->time_since_epoch()).count()));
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
      // A tick that came while the sample waited for room stands for a second already gone:
      // it is dropped rather than made up, and the next sample is the next second's. A sample
      // that goes at once leaves the seconds alone: a tick there already (from a ticker on
      // another thread) is the next second's.
      if (samples.TrySend(sample) != chans::SendOutcome::kSent) {
        co_await loop::Send(loop, samples, std::move(sample));
        common::polytick::Tick stale;
        seconds.TryRecv(&stale);
      }
      continue;
    }
    samples.Offer(std::move(sample));
    co_return;
  }
}

}  // namespace qz::sys
