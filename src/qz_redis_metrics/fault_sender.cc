#include "qz_redis_metrics/fault_sender.h"

#include <optional>

#include "core/loop/chan.h"
#include "log/log.h"

namespace qz::redis_metrics {

loop::Task<void> sendFaults(loop::Loop& loop, chans::Chan<common::polytick::Tick>& ticks,
                            chans::Chan<api_client::Event>& faultsReceived,
                            std::chrono::nanoseconds faultDuration, chans::AtomicBool& inFault,
                            clock::TimePoint& lastFaultTrackerDetection, checkin::State& state) {
  // The zero time until the first tick: a fault that arrives before it starts no period.
  clock::TimePoint lastTick{};
  bool faultsOpen = true;
  for (;;) {
    std::optional<api_client::Event> fault;
    std::optional<common::polytick::Tick> tick;
    if (!faultsOpen) {
      tick = co_await loop::Recv(loop, ticks);
    } else if (co_await loop::Select(loop, faultsReceived.RecvCase(&fault),
                                     ticks.RecvCase(&tick)) == 0) {
      // The fault's content does not matter, only that one was detected; it is dated to the
      // second of the latest tick rather than to its arrival. A closed queue brings no more
      // faults, and the ticks go on alone.
      if (fault) {
        lastFaultTrackerDetection = lastTick;
      } else {
        faultsOpen = false;
      }
      continue;
    }
    if (!tick) {
      co_return;
    }
    lastTick = *tick;
    // A tick earlier than the detection means the wall clock stepped back: the period ends
    // there instead of lasting as long as the step, and the detection, whose date no longer
    // fits the clock, is forgotten (the zero time, as at start).
    bool inPeriod = false;
    if (*tick < lastFaultTrackerDetection) {
      lastFaultTrackerDetection = clock::TimePoint{};
    } else {
      inPeriod = *tick - lastFaultTrackerDetection <= faultDuration;
    }
    if (!inPeriod && inFault.Get()) {
      log::Println("fault high-alert period ended");
    }
    inFault.Set(inPeriod);
    state.Ok();
  }
}

}  // namespace qz::redis_metrics
