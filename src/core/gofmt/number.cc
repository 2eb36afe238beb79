#include "core/gofmt/number.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "core/strings/strings.h"

namespace qz::gofmt {

namespace {

bool equalFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') {
      x = static_cast<char>(x - 'A' + 'a');
    }
    if (y >= 'A' && y <= 'Z') {
      y = static_cast<char>(y - 'A' + 'a');
    }
    if (x != y) {
      return false;
    }
  }
  return true;
}

// parseMagnitude reads the unsigned part of an integer in the base its prefix selects and
// checks it against `max`.
std::expected<uint64_t, NumError> parseMagnitude(std::string_view s, uint64_t max) {
  if (s.empty()) {
    return std::unexpected(NumError::kSyntax);
  }
  unsigned base = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  } else if (s[0] == '0') {
    base = 8;
  }
  if (s.empty()) {
    return std::unexpected(NumError::kSyntax);
  }
  for (char c : s) {
    const int d = strings::HexValue(c);
    if (d < 0 || static_cast<unsigned>(d) >= base) {
      return std::unexpected(NumError::kSyntax);
    }
  }
  uint64_t v = 0;
  for (char c : s) {
    const auto d = static_cast<uint64_t>(strings::HexValue(c));
    if (v > (max - d) / base) {
      return std::unexpected(NumError::kRange);
    }
    v = v * base + d;
  }
  return v;
}

bool validBits(int bits) { return bits >= 1 && bits <= 64; }

// isDecimalFloat checks the decimal and exponent notation ParseFloat accepts, without the
// sign: digits with an optional fraction (at least one digit in all), then an optional
// exponent with its own optional sign and at least one digit.
bool isDecimalFloat(std::string_view s) {
  size_t i = 0;
  size_t digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
    ++i;
    ++digits;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      ++i;
      ++digits;
    }
  }
  if (digits == 0) {
    return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
      ++i;
    }
    size_t expDigits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      ++i;
      ++expDigits;
    }
    if (expDigits == 0) {
      return false;
    }
  }
  return i == s.size();
}

// overflows tells, for a well-formed decimal text whose value the parser could not
// represent, whether it was too large (true) or too small (false): the position of its first
// significant digit relative to the decimal point, plus the exponent, decides.
bool overflows(std::string_view s) {
  long long lead = 0;  // decimal exponent of the first significant digit, plus one
  bool seenDigit = false;
  bool afterPoint = false;
  size_t i = 0;
  for (; i < s.size() && s[i] != 'e' && s[i] != 'E'; ++i) {
    if (s[i] == '.') {
      afterPoint = true;
      continue;
    }
    if (!seenDigit && s[i] == '0') {
      if (afterPoint) {
        --lead;
      }
      continue;
    }
    if (!seenDigit) {
      seenDigit = true;
    }
    if (!afterPoint) {
      ++lead;
    }
  }
  long long exp = 0;
  if (i < s.size()) {
    ++i;
    bool neg = false;
    if (s[i] == '+' || s[i] == '-') {
      neg = s[i] == '-';
      ++i;
    }
    for (; i < s.size(); ++i) {
      // Exponents this long are out of range either way; stop before the sum can overflow.
      if (exp < 1'000'000'000) {
        exp = exp * 10 + (s[i] - '0');
      }
    }
    if (neg) {
      exp = -exp;
    }
  }
  return lead + exp > 0;
}

}  // namespace

std::string_view NumErrorText(NumError e) {
  return e == NumError::kRange ? "value out of range" : "invalid syntax";
}

std::expected<bool, NumError> ParseBool(std::string_view text) {
  if (text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" ||
      text == "True") {
    return true;
  }
  if (text == "0" || text == "f" || text == "F" || text == "FALSE" || text == "false" ||
      text == "False") {
    return false;
  }
  return std::unexpected(NumError::kSyntax);
}

std::string_view FormatBool(bool v) { return v ? "true" : "false"; }

std::expected<int64_t, NumError> ParseInt(std::string_view text, int bits) {
  if (!validBits(bits)) {
    return std::unexpected(NumError::kRange);
  }
  bool neg = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    neg = text[0] == '-';
    text.remove_prefix(1);
  }
  const uint64_t maxPositive = (uint64_t{1} << (bits - 1)) - 1;
  // The most negative value has one more unit of magnitude than the largest positive one.
  auto magnitude = parseMagnitude(text, neg ? maxPositive + 1 : maxPositive);
  if (!magnitude) {
    return std::unexpected(magnitude.error());
  }
  if (neg) {
    return static_cast<int64_t>(0 - *magnitude);
  }
  return static_cast<int64_t>(*magnitude);
}

std::expected<uint64_t, NumError> ParseUint(std::string_view text, int bits) {
  if (!validBits(bits)) {
    return std::unexpected(NumError::kRange);
  }
  const uint64_t max =
      bits == 64 ? std::numeric_limits<uint64_t>::max() : (uint64_t{1} << bits) - 1;
  return parseMagnitude(text, max);
}

std::expected<double, NumError> ParseFloat(std::string_view text) {
  bool neg = false;
  std::string_view body = text;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  if (equalFoldAscii(body, "inf") || equalFoldAscii(body, "infinity")) {
    return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (equalFoldAscii(body, "nan")) {
    return std::numeric_limits<double>::quiet_NaN();
  }
  if (!isDecimalFloat(body)) {
    return std::unexpected(NumError::kSyntax);
  }
  double v = 0;
  const auto [end, ec] =
      std::from_chars(body.data(), body.data() + body.size(), v, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    if (overflows(body)) {
      return std::unexpected(NumError::kRange);
    }
    v = 0;
  } else if (ec != std::errc() || end != body.data() + body.size()) {
    return std::unexpected(NumError::kSyntax);
  }
  return neg ? -v : v;
}

std::string FormatFixed(double v, int digits) {
  if (std::isnan(v)) {
    return "NaN";
  }
  if (std::isinf(v)) {
    return v > 0 ? "+Inf" : "-Inf";
  }
  // The largest double has 309 integer digits; a sign and a point make up the rest.
  std::string out(312 + static_cast<size_t>(digits < 0 ? 0 : digits), '\0');
  const auto res =
      std::to_chars(out.data(), out.data() + out.size(), v, std::chars_format::fixed, digits);
  out.resize(static_cast<size_t>(res.ptr - out.data()));
  return out;
}

std::string FormatFloat(double v) {
  if (std::isnan(v)) {
    return "NaN";
  }
  if (std::isinf(v)) {
    return v > 0 ? "+Inf" : "-Inf";
  }
  // The shortest scientific form gives the digits and the exponent; the layout is ours.
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  const size_t ePos = sci.find('e');
  std::string_view mantissa = sci.substr(0, ePos);
  int exp = 0;
  std::from_chars(sci.data() + ePos + 1 + (sci[ePos + 1] == '+' ? 1 : 0), sci.data() + sci.size(),
                  exp);

  std::string out;
  if (mantissa.front() == '-') {
    out.push_back('-');
    mantissa.remove_prefix(1);
  }
  if (v != 0 && (exp < -4 || exp >= 6)) {
    out.append(sci.substr(sci.front() == '-' ? 1 : 0));
    return out;
  }
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') {
      digits.push_back(c);
    }
  }
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
  } else {
    const auto intDigits = static_cast<size_t>(exp) + 1;
    if (digits.size() <= intDigits) {
      out += digits;
      out.append(intDigits - digits.size(), '0');
    } else {
      out.append(digits, 0, intDigits);
      out.push_back('.');
      out.append(digits, intDigits, std::string::npos);
    }
  }
  return out;
}

}  // namespace qz::gofmt
