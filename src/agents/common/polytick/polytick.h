#pragma once

// The shared ticker: one periodic clock that many tasks follow. Each task subscribes under a
// name and receives tick instants on a queue of its own that holds at most one tick; a task
// that has not taken the previous tick when the next one comes loses the new tick, and the
// loss is counted for that name and in total. A slow subscriber never blocks anybody.
//
// Stopping the ticker closes every subscriber's queue, which ends the loops over the ticks;
// FinishCh closes once the ticker is stopped and every subscriber has unsubscribed.
//
// All operations of Ticker and Subscriber are safe from any number of tasks; one lock per
// ticker guards its table and every subscriber's flags. Subscriber handles keep their ticker
// alive. Dropping the last handle of a subscriber without Unsubscribe removes its entry too.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "core/chans/chans.h"
#include "core/clock/clock.h"
#include "core/loop/loop.h"

namespace qz::common::polytick {

using Tick = clock::TimePoint;

class Subscriber {
 public:
  virtual ~Subscriber() = default;
  // C is the subscriber's tick queue (capacity 1); receive from it only.
  virtual chans::Chan<Tick>& C() = 0;
  // Nuke closes the queue if still open; the subscriber stays in the table.
  virtual void Nuke() = 0;
  // Unsubscribe removes the subscriber and closes its queue. Idempotent.
  virtual void Unsubscribe() = 0;
};

class Ticker {
 public:
  virtual ~Ticker() = default;
  virtual int64_t Dropped() = 0;
  // DroppedDetails maps every current subscriber's name to its drop count, plus "ticker" to
  // the total (written last, so it wins over a subscriber of that name).
  virtual std::map<std::string, int64_t> DroppedDetails() = 0;
  // DrySubscribe enters a subscriber whose queue is closed from the start.
  virtual std::shared_ptr<Subscriber> DrySubscribe(const std::string& name) = 0;
  virtual chans::Signal& FinishCh() = 0;
  virtual bool IsSubscribed(const std::string& name) = 0;
  virtual void Stop() = 0;
  virtual chans::Signal& StopCh() = 0;
  virtual bool Stopped() = 0;
  // Subscribe replaces any subscriber of the same name, whose queue is closed. Drop counts
  // are kept per name for the ticker's life: a name subscribed again, also after its previous
  // handle went away with a crashed task, goes on counting from where it was.
  virtual std::shared_ptr<Subscriber> Subscribe(const std::string& name) = 0;
};

// New starts a ticker with the given period, ticking on the loop: a task of the loop waits on
// the loop's timers (spans on the loop's monotonic clock) and hands the ticks out on the
// loop's thread, so a subscriber that is a task of the same loop is woken without a system
// call. With a phase that is not negative the first tick comes one period after the next
// instant whose remainder modulo the period equals the phase (phase == period aligns to whole
// multiples of the period); a negative phase starts at once. Ticks keep that alignment on the
// wall clock and are stamped with the wall-clock instant they stand for; when the wall clock
// steps, in either direction, the next tick still comes about one period later and ticking
// re-aligns there (see Cadence). The clock is read for the wall-clock time only; it is a seam
// for tests (with a loop whose LoopOptions::clock is the same FakeClock) and must outlive the
// ticker. Safe from any thread; the task starts in the loop's next pass and ends when the
// ticker is stopped. The loop must outlive the task.
std::shared_ptr<Ticker> New(loop::Loop& loop, std::chrono::nanoseconds period,
                            std::chrono::nanoseconds phase, clock::Clock& clk = clock::Real());

}  // namespace qz::common::polytick
