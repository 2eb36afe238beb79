#include "api_client/event.h"

#include <charconv>
#include <cmath>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>

namespace qz::api_client {

namespace {

using nlohmann::json;

// ---- encoding ----

// Bytes that a JSON text may not hold raw, or that are escaped so that the text can be
// embedded in HTML, are written as \u00XX.
void appendUnicodeEscape(std::string& out, unsigned int codePoint) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) {
    out.push_back(kHex[(codePoint >> shift) & 0x0f]);
  }
}

// utf8SequenceLength returns the length of the well-formed UTF-8 sequence that starts at s[i],
// or 0 when the byte there does not start one (stray continuation byte, overlong form,
// surrogate, beyond U+10FFFF, or cut short).
std::size_t utf8SequenceLength(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const auto inRange = [&](std::size_t k, unsigned char lo, unsigned char hi) {
    return k < s.size() && byte(k) >= lo && byte(k) <= hi;
  };
  const unsigned char b0 = byte(i);
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    return inRange(i + 1, 0x80, 0xbf) ? 2 : 0;
  }
  if (b0 >= 0xe0 && b0 <= 0xef) {
    const unsigned char lo = b0 == 0xe0 ? 0xa0 : 0x80;
    const unsigned char hi = b0 == 0xed ? 0x9f : 0xbf;
    return inRange(i + 1, lo, hi) && inRange(i + 2, 0x80, 0xbf) ? 3 : 0;
  }
  if (b0 >= 0xf0 && b0 <= 0xf4) {
    const unsigned char lo = b0 == 0xf0 ? 0x90 : 0x80;
    const unsigned char hi = b0 == 0xf4 ? 0x8f : 0xbf;
    return inRange(i + 1, lo, hi) && inRange(i + 2, 0x80, 0xbf) && inRange(i + 3, 0x80, 0xbf) ? 4
                                                                                              : 0;
  }
  return 0;
}

void appendString(std::string& out, std::string_view s) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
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
        case '<':
        case '>':
        case '&':
          appendUnicodeEscape(out, c);
          break;
        default:
          if (c < 0x20) {
            appendUnicodeEscape(out, c);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    const std::size_t n = utf8SequenceLength(s, i);
    if (n == 0) {
      appendUnicodeEscape(out, 0xfffd);
      ++i;
      continue;
    }
    // U+2028 and U+2029 end a line in script source; they are E2 80 A8 and E2 80 A9.
    if (n == 3 && c == 0xe2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xfe) == 0xa8) {
      appendUnicodeEscape(out, 0x2028u | (static_cast<unsigned char>(s[i + 2]) & 1u));
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out.push_back('"');
}

template <class Int>
void appendInteger(std::string& out, Int value) {
  char buf[std::numeric_limits<Int>::digits10 + 2];
  const auto result = std::to_chars(std::begin(buf), std::end(buf), value);
  out.append(buf, result.ptr);
}

// appendFloat writes the shortest decimal that reads back to the same double: plain digits
// for magnitudes from 1e-6 up to 1e21, exponent form outside that range ("1e+21", "1e-7").
Result<void> appendFloat(std::string& out, double value) {
  if (std::isnan(value)) {
    return Fail("json: unsupported value: NaN");
  }
  if (std::isinf(value)) {
    return Fail(value > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
  }
  const double magnitude = std::fabs(value);
  const bool exponent = magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21);
  // Long enough for any shortest fixed form below 1e21 and for any exponent form.
  char buf[64];
  const auto result =
      std::to_chars(std::begin(buf), std::end(buf), value,
                    exponent ? std::chars_format::scientific : std::chars_format::fixed);
  if (result.ec != std::errc()) {
    return Fail("json: cannot format number");
  }
  std::string_view text(buf, static_cast<std::size_t>(result.ptr - buf));
  if (exponent) {
    // to_chars pads the exponent to two digits ("1e-07"); JSON texts conventionally do not.
    const std::size_t digits = text.find('e') + 2;
    if (text.size() - digits == 2 && text[digits] == '0') {
      out.append(text.substr(0, digits));
      out.append(text.substr(digits + 1));
      return {};
    }
  }
  out.append(text);
  return {};
}

// ---- decoding ----

Error fieldError(std::string_view key, std::string_view want) {
  return Error("invalid event JSON: \"" + std::string(key) + "\" must be " + std::string(want));
}

template <class Uint>
Result<Uint> readUnsigned(const json& value, std::string_view key) {
  if (value.type() != json::value_t::number_unsigned) {
    return std::unexpected(fieldError(key, "an unsigned integer"));
  }
  const auto n = value.get<std::uint64_t>();
  if (n > std::numeric_limits<Uint>::max()) {
    return std::unexpected(fieldError(key, "an unsigned integer"));
  }
  return static_cast<Uint>(n);
}

Result<double> readFloat(const json& value, std::string_view key) {
  if (!value.is_number()) {
    return std::unexpected(fieldError(key, "a number"));
  }
  // The parser has already refused literals beyond the range of a double.
  return value.get<double>();
}

Result<std::string> readString(const json& value, std::string_view key) {
  if (!value.is_string()) {
    return std::unexpected(fieldError(key, "a string"));
  }
  return value.get<std::string>();
}

// readQuotedDecimal accepts a JSON string holding a decimal number literal without sign,
// fraction, exponent or leading zeros that fits in 64 bits.
Result<std::uint64_t> readQuotedDecimal(const json& value, std::string_view key) {
  if (!value.is_string()) {
    return std::unexpected(fieldError(key, "a quoted decimal"));
  }
  const auto& text = value.get_ref<const std::string&>();
  std::uint64_t n = 0;
  const char* end = text.data() + text.size();
  const auto result = std::from_chars(text.data(), end, n);
  const bool leadingZero = text.size() > 1 && text[0] == '0';
  if (text.empty() || text[0] < '0' || text[0] > '9' || leadingZero || result.ec != std::errc() ||
      result.ptr != end) {
    return std::unexpected(fieldError(key, "a quoted decimal"));
  }
  return n;
}

template <class T>
Result<void> assign(T& field, Result<T> value) {
  if (!value) {
    return std::unexpected(value.error());
  }
  field = std::move(*value);
  return {};
}

Result<void> readField(Event& event, const std::string& key, const json& value) {
  // A null leaves the field at its zero value, as a missing key does.
  if (value.is_null()) {
    return {};
  }
  if (key == "start") {
    return assign(event.Start, readUnsigned<std::uint32_t>(value, key));
  }
  if (key == "uuid") {
    return assign(event.UUID, readString(value, key));
  }
  if (key == "host") {
    return assign(event.Host, readUnsigned<std::uint64_t>(value, key));
  }
  if (key == "type") {
    return assign(event.Type, readString(value, key));
  }
  if (key == "category") {
    return assign(event.Category, readString(value, key));
  }
  if (key == "metric") {
    return assign(event.Metric, readString(value, key));
  }
  if (key == "duration") {
    return assign(event.Duration, readFloat(value, key));
  }
  if (key == "level") {
    return assign(event.Level, readString(value, key));
  }
  if (key == "score") {
    return assign(event.Score, readFloat(value, key));
  }
  if (key == "digest") {
    return assign(event.Digest, readQuotedDecimal(value, key));
  }
  if (key == "message") {
    return assign(event.Message, readString(value, key));
  }
  if (key == "meta") {
    return assign(event.Meta, readString(value, key));
  }
  if (key == "action") {
    return assign(event.Action, readString(value, key));
  }
  if (key == "alert") {
    return assign(event.Alert, readUnsigned<std::uint32_t>(value, key));
  }
  if (key == "internal") {
    if (!value.is_boolean()) {
      return std::unexpected(fieldError(key, "true or false"));
    }
    event.Internal = value.get<bool>();
    return {};
  }
  return {};  // keys the record does not have are ignored
}

}  // namespace

Result<std::string> MarshalEvent(const Event& event) {
  std::string out;
  out.reserve(256 + event.Message.size() + event.Meta.size());
  out += "{\"start\":";
  appendInteger(out, event.Start);
  out += ",\"uuid\":";
  appendString(out, event.UUID);
  out += ",\"host\":";
  appendInteger(out, event.Host);
  out += ",\"type\":";
  appendString(out, event.Type);
  if (!event.Category.empty()) {
    out += ",\"category\":";
    appendString(out, event.Category);
  }
  out += ",\"metric\":";
  appendString(out, event.Metric);
  out += ",\"duration\":";
  if (auto ok = appendFloat(out, event.Duration); !ok) {
    return std::unexpected(ok.error());
  }
  out += ",\"level\":";
  appendString(out, event.Level);
  out += ",\"score\":";
  if (auto ok = appendFloat(out, event.Score); !ok) {
    return std::unexpected(ok.error());
  }
  out += ",\"digest\":\"";
  appendInteger(out, event.Digest);
  out += "\",\"message\":";
  appendString(out, event.Message);
  out += ",\"meta\":";
  appendString(out, event.Meta);
  if (!event.Action.empty()) {
    out += ",\"action\":";
    appendString(out, event.Action);
  }
  if (event.Alert != 0) {
    out += ",\"alert\":";
    appendInteger(out, event.Alert);
  }
  if (event.Internal) {
    out += ",\"internal\":true";
  }
  out.push_back('}');
  return out;
}

Result<std::string> MarshalEventLine(const Event& event) {
  auto text = MarshalEvent(event);
  if (text) {
    text->push_back('\n');
  }
  return text;
}

Result<Event> UnmarshalEvent(std::string_view text) {
  json doc;
  try {
    doc = json::parse(text);
  } catch (const json::exception& e) {
    // The library's messages start with an internal tag in brackets; the rest says what and
    // where ("parse error at line 1, column 7: ...").
    std::string_view what = e.what();
    if (const auto close = what.find("] "); close != std::string_view::npos) {
      what.remove_prefix(close + 2);
    }
    return Fail("invalid event JSON: " + std::string(what));
  }
  if (!doc.is_object()) {
    return Fail("invalid event JSON: not an object");
  }
  Event event;
  for (const auto& [key, value] : doc.items()) {
    if (auto ok = readField(event, key, value); !ok) {
      return std::unexpected(ok.error());
    }
  }
  return event;
}

}  // namespace qz::api_client
