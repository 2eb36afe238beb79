#include "core/gofmt/quote.h"

#include <algorithm>
#include <cstdint>

#include "core/gofmt/internal/printable_table.h"

namespace qz::gofmt {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// decodeRune decodes the UTF-8 sequence at the start of `s`. It returns the code point and
// the number of bytes it takes, or a width of 1 and no code point (-1) when the first byte
// does not start a valid sequence: overlong forms, surrogates, values above U+10FFFF and
// truncated sequences are all invalid.
std::pair<int32_t, size_t> decodeRune(std::string_view s) {
  const auto b0 = static_cast<uint8_t>(s[0]);
  if (b0 < 0x80) {
    return {b0, 1};
  }
  size_t need = 0;
  int32_t r = 0;
  int32_t min = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    r = b0 & 0x1F;
    min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    r = b0 & 0x0F;
    min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    r = b0 & 0x07;
    min = 0x10000;
  } else {
    return {-1, 1};
  }
  if (s.size() < need + 1) {
    return {-1, 1};
  }
  for (size_t i = 1; i <= need; ++i) {
    const auto b = static_cast<uint8_t>(s[i]);
    if ((b & 0xC0) != 0x80) {
      return {-1, 1};
    }
    r = (r << 6) | (b & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) {
    return {-1, 1};
  }
  return {r, need + 1};
}

void appendHex(std::string& out, uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out.push_back(kHexDigits[(v >> shift) & 0xF]);
  }
}

}  // namespace

bool IsPrint(char32_t r) {
  if (r < 0x80) {
    return r >= 0x20 && r < 0x7F;
  }
  const internal::CodeRange* begin = internal::kPrintableRanges;
  const internal::CodeRange* end = begin + internal::kPrintableRangeCount;
  // The first range whose upper end is not below r is the only one that can hold it.
  const internal::CodeRange* it = std::lower_bound(
      begin, end, r, [](const internal::CodeRange& range, char32_t v) { return range.hi < v; });
  return it != end && it->lo <= r;
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  while (!s.empty()) {
    const auto [r, width] = decodeRune(s);
    if (r < 0) {
      out += "\\x";
      appendHex(out, static_cast<uint8_t>(s[0]), 2);
      s.remove_prefix(1);
      continue;
    }
    const auto cp = static_cast<char32_t>(r);
    if (cp == '"' || cp == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(cp));
    } else if (IsPrint(cp)) {
      out.append(s.substr(0, width));
    } else {
      switch (cp) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (cp < 0x20 || cp == 0x7F) {
            out += "\\x";
            appendHex(out, cp, 2);
          } else if (cp < 0x10000) {
            out += "\\u";
            appendHex(out, cp, 4);
          } else {
            out += "\\U";
            appendHex(out, cp, 8);
          }
          break;
      }
    }
    s.remove_prefix(width);
  }
  out.push_back('"');
  return out;
}

std::string QuoteBounded(std::string_view s, size_t maxBytes) {
  if (s.size() <= maxBytes) {
    return Quote(s);
  }
  size_t n = maxBytes;
  // When the cut falls inside a valid sequence, it backs off to the sequence's start (stray
  // bytes are escaped one by one and may be cut anywhere).
  for (size_t back = 1; back <= 3 && back <= n; ++back) {
    const auto b = static_cast<uint8_t>(s[n - back]);
    if ((b & 0xC0) != 0x80) {
      if (decodeRune(s.substr(n - back)).second > back) {
        n -= back;
      }
      break;
    }
  }
  return Quote(s.substr(0, n)) + "... (" + std::to_string(s.size()) + " bytes)";
}

std::string ShowBounded(std::string_view s, size_t maxBytes) {
  const bool plain = s.size() <= maxBytes && std::all_of(s.begin(), s.end(), [](char c) {
                       return static_cast<uint8_t>(c) >= 0x20 && static_cast<uint8_t>(c) < 0x7F;
                     });
  return plain ? std::string(s) : QuoteBounded(s, maxBytes);
}

}  // namespace qz::gofmt
