#pragma once

// Ts is the instant of a metric sample or an event: whole seconds since 1970-01-01 00:00:00
// UTC held in an unsigned 32-bit count. All arithmetic on it is unsigned 32-bit and wraps
// modulo 2^32, so code that adds to the last second of the range lands near zero rather than
// failing. Comparisons are plain unsigned comparisons of the counts.
//
// Ts is an immutable value of four bytes; every operation is a pure function of its inputs
// (only Now reads the clock), so values may be copied freely between tasks.

#include <chrono>
#include <compare>
#include <cstdint>
#include <span>

namespace qz::ts {

class Ts {
 public:
  // Seconds in one UTC day, the period of Yesterday and Tomorrow.
  static constexpr std::uint32_t kDaySeconds = 86400;

  constexpr Ts() = default;
  constexpr explicit Ts(std::uint32_t seconds) : seconds_(seconds) {}

  // The current wall-clock time, truncated to 32 bits.
  static Ts Now();

  constexpr std::uint32_t Seconds() const { return seconds_; }

  // The instant as a wall-clock time point. Time points carry no zone; a caller that shows
  // the instant in the local time zone converts it when formatting.
  std::chrono::sys_seconds Time() const;

  constexpr Ts Add(std::uint32_t seconds) const { return Ts(seconds_ + seconds); }
  constexpr Ts Sub(std::uint32_t seconds) const { return Ts(seconds_ - seconds); }

  // Floor is the start of the period-aligned window holding the instant; Ceil is the instant
  // itself when it is aligned, else the start of the next window (wrapping past the end of
  // the range). A period of 0 names no window: both return the instant unchanged.
  constexpr Ts Floor(std::uint32_t periodSeconds) const {
    if (periodSeconds == 0) {
      return *this;
    }
    return Ts(seconds_ - seconds_ % periodSeconds);
  }
  constexpr Ts Ceil(std::uint32_t periodSeconds) const {
    if (periodSeconds == 0 || seconds_ % periodSeconds == 0) {
      return *this;
    }
    return Ts(Floor(periodSeconds).seconds_ + periodSeconds);
  }

  // RandomlyWithinNext returns a pseudo-random instant in [t, t + period) that depends only
  // on t, the period and the first seed (later seeds are ignored; the list may be empty).
  // The offset comes from the MD5 digest of t plus the seed, so agents on different hosts
  // given different seeds spread over the window while each keeps to its own second.
  // Period 0 or 1 returns t.
  //
  // RandomlyWithin applies it to Floor(period): every instant of one window names the same
  // second of that window, and an instant equals its own RandomlyWithin for exactly one
  // second of each window. Example: `t.RandomlyWithin(60, std::array{seed})`.
  Ts RandomlyWithin(std::uint32_t periodSeconds, std::span<const std::uint32_t> seeds = {}) const;
  Ts RandomlyWithinNext(std::uint32_t periodSeconds,
                        std::span<const std::uint32_t> seeds = {}) const;

  // The start of the previous and of the next UTC day.
  constexpr Ts Yesterday() const { return Sub(kDaySeconds).Floor(kDaySeconds); }
  constexpr Ts Tomorrow() const { return Add(kDaySeconds).Floor(kDaySeconds); }

  friend constexpr auto operator<=>(Ts, Ts) = default;

 private:
  std::uint32_t seconds_ = 0;
};

}  // namespace qz::ts
