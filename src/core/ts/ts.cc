/*
 * Reads the clock, converts to a time point, and picks a repeatable second in a window by hashing
 * the start instant plus a seed.
 */
#include "core/ts/ts.h"

#include <openssl/evp.h>

#include <array>

#include "core/panic/panic.h"

namespace qz::ts {

Ts Ts::Now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // Conversion to an unsigned type keeps the low 32 bits, which is the documented truncation.
  return Ts(static_cast<std::uint32_t>(std::chrono::floor<std::chrono::seconds>(since).count()));
}

std::chrono::sys_seconds Ts::Time() const {
  return std::chrono::sys_seconds(std::chrono::seconds(static_cast<std::int64_t>(seconds_)));
}

Ts Ts::RandomlyWithin(std::uint32_t periodSeconds, std::span<const std::uint32_t> seeds) const {
  return Floor(periodSeconds).RandomlyWithinNext(periodSeconds, seeds);
}

Ts Ts::RandomlyWithinNext(std::uint32_t periodSeconds, std::span<const std::uint32_t> seeds) const {
  // Period 0 must return here, or the final remainder would divide by zero.
  if (periodSeconds <= 1) {
    return *this;
  }
  std::uint32_t c = seconds_;
  if (!seeds.empty()) {
    // Only the wrapped sum is hashed, so instant 100 with seed 5 and instant 105 with seed 0 get
    // the same offset for equal periods.
    c += seeds.front();
  }
  // Shifts fix the byte order, so hosts of either endianness hash the same bytes.
  const std::array<unsigned char, 4> input = {
      static_cast<unsigned char>(c >> 24), static_cast<unsigned char>(c >> 16),
      static_cast<unsigned char>(c >> 8), static_cast<unsigned char>(c)};
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int digestBytes = 0;
  // MD5 is part of every OpenSSL default provider; its absence is a broken installation.
  if (EVP_Digest(input.data(), input.size(), digest.data(), &digestBytes, EVP_md5(), nullptr) !=
          1 ||
      digestBytes < 4) {
    throw Panic("MD5 digest unavailable from libcrypto");
  }
  const std::uint32_t r =
      static_cast<std::uint32_t>(digest[0]) << 24 | static_cast<std::uint32_t>(digest[1]) << 16 |
      static_cast<std::uint32_t>(digest[2]) << 8 | static_cast<std::uint32_t>(digest[3]);
  // With r = 125 and a period of 60 the offset is 5.
  return Add(r % periodSeconds);
}

}  // namespace qz::ts
