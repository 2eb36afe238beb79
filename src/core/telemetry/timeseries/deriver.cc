/*
 * Computes a rate against a stored baseline and converts that baseline to and from bytes.
 */
#include "core/telemetry/timeseries/deriver.h"

#include <bit>
#include <cstdint>

namespace qz::telemetry::timeseries {

double Deriver::Derivative(double x, ts::Ts t) const {
  // Written as x >= PrevVal rather than !(x < PrevVal) so that a NaN on either side gives 0.
  if (PrevTs != ts::Ts() && PrevTs < t && x >= PrevVal) {
    // The guard keeps this unsigned difference at least 1: 100 at second 10, then 160 at second
    // 40, gives 60 / 30 = 2.
    return (x - PrevVal) / static_cast<double>(t.Seconds() - PrevTs.Seconds());
  }
  return 0;
}

double Deriver::Add(double x, ts::Ts t) {
  const double rate = Derivative(x, t);
  // The baseline moves even when the rate is 0, so after a reset from 500 to 20 the next reading
  // is compared with 20.
  PrevVal = x;
  PrevTs = t;
  return rate;
}

std::string Deriver::Save() const {
  std::string out(kSavedBytes, '\0');
  const auto bits = std::bit_cast<std::uint64_t>(PrevVal);
  for (std::size_t i = 0; i < 8; ++i) {
    out[i] = static_cast<char>(bits >> (56 - 8 * i));
  }
  const std::uint32_t seconds = PrevTs.Seconds();
  for (std::size_t i = 0; i < 4; ++i) {
    out[8 + i] = static_cast<char>(seconds >> (24 - 8 * i));
  }
  return out;
}

Result<Deriver> Deriver::Restore(std::string_view bytes) {
  if (bytes.size() != kSavedBytes) {
    return Fail("deriver state must be " + std::to_string(kSavedBytes) + " bytes, got " +
                std::to_string(bytes.size()));
  }
  std::uint64_t bits = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    // Without the unsigned cast, a byte of 0x80 or more could sign-extend and overwrite the bits
    // already gathered.
    bits = bits << 8 | static_cast<unsigned char>(bytes[i]);
  }
  std::uint32_t seconds = 0;
  for (std::size_t i = 8; i < kSavedBytes; ++i) {
    seconds = seconds << 8 | static_cast<unsigned char>(bytes[i]);
  }
  return Deriver{std::bit_cast<double>(bits), ts::Ts(seconds)};
}

}  // namespace qz::telemetry::timeseries
