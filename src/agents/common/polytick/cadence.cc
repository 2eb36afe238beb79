#include "agents/common/polytick/cadence.h"

#include <cstdint>

namespace qz::common::polytick {

using std::chrono::nanoseconds;

Cadence::Cadence(clock::Clock& clk, nanoseconds period, clock::TimePoint first)
    : clock_(clk), period_(period), drift_(period / 10), origin_(first), next_(first) {}

clock::TimePoint Cadence::floorToGrid(clock::TimePoint t) const {
  const int64_t since = std::chrono::duration_cast<nanoseconds>(t - origin_).count();
  const int64_t period = period_.count();
  int64_t whole = since / period;
  if (since % period < 0) {
    --whole;  // round towards the past for instants before the origin
  }
  return origin_ + std::chrono::duration_cast<clock::TimePoint::duration>(period_ * whole);
}

nanoseconds Cadence::Span() {
  const clock::TimePoint now = clock_.Now();
  // The caller took longer than a period (skip what passed), or the wall clock stepped back
  // since the last instant (re-align instead of waiting for the old time to come back).
  if (started_ && (next_ <= now || next_ - now > period_ + drift_)) {
    next_ = floorToGrid(now) + period_;
  }
  return next_ - now;
}

clock::TimePoint Cadence::Arrived() {
  const clock::TimePoint now = clock_.Now();
  clock::TimePoint stamp = next_;
  if (now < next_ - drift_ || now >= next_ + period_) {
    // The wall clock moved during the wait: stamp the instant the wall clock is in now.
    stamp = floorToGrid(now);
  }
  next_ = stamp + period_;
  started_ = true;
  return stamp;
}

}  // namespace qz::common::polytick
