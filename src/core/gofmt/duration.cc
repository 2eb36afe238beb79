#include "core/gofmt/duration.h"

#include <cstdint>
#include <optional>
#include <utility>

#include "core/gofmt/quote.h"

namespace qz::gofmt {

namespace {

constexpr uint64_t kNanosecond = 1;
constexpr uint64_t kMicrosecond = 1000 * kNanosecond;
constexpr uint64_t kMillisecond = 1000 * kMicrosecond;
constexpr uint64_t kSecond = 1000 * kMillisecond;
constexpr uint64_t kMinute = 60 * kSecond;
constexpr uint64_t kHour = 60 * kMinute;

// The magnitude of the most negative span; the largest positive one is one less.
constexpr uint64_t kMaxMagnitude = uint64_t{1} << 63;

std::optional<uint64_t> unitNanos(std::string_view unit) {
  if (unit == "ns") {
    return kNanosecond;
  }
  // "µs" is accepted with both the micro sign (U+00B5) and the Greek small mu (U+03BC).
  if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") {
    return kMicrosecond;
  }
  if (unit == "ms") {
    return kMillisecond;
  }
  if (unit == "s") {
    return kSecond;
  }
  if (unit == "m") {
    return kMinute;
  }
  if (unit == "h") {
    return kHour;
  }
  return std::nullopt;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// appendFrac writes the low `prec` decimal digits of v as a fraction (".5", ".025"), leaving
// out trailing zeros and the point itself when they are all zero. Returns v without them.
uint64_t appendFrac(std::string& rev, uint64_t v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) {
      rev.push_back(static_cast<char>('0' + digit));
    }
    v /= 10;
  }
  if (print) {
    rev.push_back('.');
  }
  return v;
}

void appendInt(std::string& rev, uint64_t v) {
  do {
    rev.push_back(static_cast<char>('0' + v % 10));
    v /= 10;
  } while (v > 0);
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  const int64_t n = d.count();
  if (n == 0) {
    return "0s";
  }
  const bool neg = n < 0;
  uint64_t u = static_cast<uint64_t>(n);
  if (neg) {
    u = 0 - u;
  }
  // Built from the right, then reversed.
  std::string rev;
  if (u < kSecond) {
    int prec = 0;
    rev.push_back('s');
    if (u < kMicrosecond) {
      rev.push_back('n');
    } else if (u < kMillisecond) {
      prec = 3;
      rev += "\xB5\xC2";  // "µ" reversed
    } else {
      prec = 6;
      rev.push_back('m');
    }
    u = appendFrac(rev, u, prec);
    appendInt(rev, u);
  } else {
    rev.push_back('s');
    u = appendFrac(rev, u, 9);
    appendInt(rev, u % 60);
    u /= 60;
    if (u > 0) {
      rev.push_back('m');
      appendInt(rev, u % 60);
      u /= 60;
      if (u > 0) {
        rev.push_back('h');
        appendInt(rev, u);
      }
    }
  }
  if (neg) {
    rev.push_back('-');
  }
  return std::string(rev.rbegin(), rev.rend());
}

Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  const std::string_view orig = text;
  auto invalid = [orig] { return Fail("invalid duration " + Quote(orig)); };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") {
    return std::chrono::nanoseconds(0);
  }
  if (s.empty()) {
    return invalid();
  }
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) {
      return invalid();
    }
    // Whole part.
    uint64_t whole = 0;
    size_t i = 0;
    for (; i < s.size() && isDigit(s[i]); ++i) {
      if (whole > kMaxMagnitude / 10) {
        return invalid();
      }
      whole = whole * 10 + static_cast<uint64_t>(s[i] - '0');
      if (whole > kMaxMagnitude) {
        return invalid();
      }
    }
    const bool pre = i > 0;
    s.remove_prefix(i);
    // Fraction: digits beyond what 64 bits can hold are read but do not count.
    uint64_t frac = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      bool saturated = false;
      for (; j < s.size() && isDigit(s[j]); ++j) {
        if (saturated) {
          continue;
        }
        if (frac > (UINT64_MAX - 9) / 10) {
          saturated = true;
          continue;
        }
        frac = frac * 10 + static_cast<uint64_t>(s[j] - '0');
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    if (!pre && !post) {
      return invalid();
    }
    // Unit: everything up to the next digit or point.
    size_t k = 0;
    while (k < s.size() && s[k] != '.' && !isDigit(s[k])) {
      ++k;
    }
    if (k == 0) {
      return Fail("missing unit in duration " + Quote(orig));
    }
    const std::string_view unitText = s.substr(0, k);
    s.remove_prefix(k);
    const auto unit = unitNanos(unitText);
    if (!unit) {
      return Fail("unknown unit " + Quote(unitText) + " in duration " + Quote(orig));
    }
    if (whole > kMaxMagnitude / *unit) {
      return invalid();
    }
    whole *= *unit;
    if (frac > 0) {
      const double part = static_cast<double>(frac) * (static_cast<double>(*unit) / scale);
      // part never exceeds one unit (at most an hour of nanoseconds), so the cast is exact
      // enough and cannot overflow.
      whole += static_cast<uint64_t>(part);
      if (whole > kMaxMagnitude) {
        return invalid();
      }
    }
    if (whole > kMaxMagnitude - total) {
      return invalid();
    }
    total += whole;
  }
  if (neg) {
    return std::chrono::nanoseconds(static_cast<int64_t>(0 - total));
  }
  if (total > kMaxMagnitude - 1) {
    return invalid();
  }
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

}  // namespace qz::gofmt
