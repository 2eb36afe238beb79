/*
 * Converts an event to and from JSON text. Writing runs from MarshalEvent through WriteJson into a
 * JsonWriter, whose Finish gives the text or an error. Reading parses the whole text first, then
 * passes each member to readField, which picks a typed reader by key and stores the value through
 * assign. The first member that fails ends the reading, so a caller gets a complete event or an
 * error, not a partly filled record.
 */
#include "api_client/event.h"

#include <charconv>
#include <limits>
#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>

#include "api_client/internal/records_json.h"

namespace qz::api_client {

namespace {

using nlohmann::json;

Error fieldError(std::string_view key, std::string_view want) {
  return Error("invalid event JSON: \"" + std::string(key) + "\" must be " + std::string(want));
}

template <class Uint>
Result<Uint> readUnsigned(const json& value, std::string_view key) {
  // The parser gives this type only to plain non-negative integer literals, so -1, 1.0 and 1e3 are
  // all refused, as is an integer too large for 64 bits, which it stores as a float.
  if (value.type() != json::value_t::number_unsigned) {
    return std::unexpected(fieldError(key, "an unsigned integer"));
  }
  const auto n = value.get<std::uint64_t>();
  // Checked before the cast, which would wrap silently: 4294967296 read for a 32-bit field would
  // become 0.
  if (n > std::numeric_limits<Uint>::max()) {
    return std::unexpected(fieldError(key, "an unsigned integer"));
  }
  return static_cast<Uint>(n);
}

// Integer literals are accepted too: 3 is read as 3.0.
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
  // from_chars stops at the first character that is not a digit, so its success alone is not
  // enough: "12a" gives 12 with ptr at the "a", and the comparison with end refuses it.
  // 18446744073709551616, one above the 64-bit maximum, sets ec instead. "0" passes, while "007"
  // is caught by leadingZero.
  const auto result = std::from_chars(text.data(), end, n);
  const bool leadingZero = text.size() > 1 && text[0] == '0';
  if (text.empty() || text[0] < '0' || text[0] > '9' || leadingZero || result.ec != std::errc() ||
      result.ptr != end) {
    return std::unexpected(fieldError(key, "a quoted decimal"));
  }
  return n;
}

// Stores a reader's value, or passes its error on and leaves the field untouched. T is deduced
// from both arguments, so the reader must return exactly the field's type or the call does not
// compile.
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
    // This comes before the typed readers because each of them would refuse a null as the wrong
    // type.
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
    // The digest travels as a string, matching QuotedUnsigned in WriteJson; a bare number is
    // refused here.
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

namespace internal {

// Category, action, alert and internal are left out when empty, zero or false; readField then
// leaves them at that same value, so nothing is lost on the way back. A new field must be added
// both here and in readField: an unknown key is skipped without an error, so a forgotten one would
// go unnoticed.
void WriteJson(JsonWriter& w, const Event& event) {
  w.BeginObject();
  w.Key("start").Unsigned(event.Start);
  w.Key("uuid").String(event.UUID);
  w.Key("host").Unsigned(event.Host);
  w.Key("type").String(event.Type);
  if (!event.Category.empty()) {
    w.Key("category").String(event.Category);
  }
  w.Key("metric").String(event.Metric);
  w.Key("duration").Float(event.Duration);
  w.Key("level").String(event.Level);
  w.Key("score").Float(event.Score);
  w.Key("digest").QuotedUnsigned(event.Digest);
  w.Key("message").String(event.Message);
  w.Key("meta").String(event.Meta);
  if (!event.Action.empty()) {
    w.Key("action").String(event.Action);
  }
  if (event.Alert != 0) {
    w.Key("alert").Unsigned(event.Alert);
  }
  if (event.Internal) {
    w.Key("internal").Bool(true);
  }
  w.EndObject();
}

}  // namespace internal

Result<std::string> MarshalEvent(const Event& event) {
  internal::JsonWriter w;
  internal::WriteJson(w, event);
  return std::move(w).Finish();
}

Result<std::string> MarshalEventLine(const Event& event) {
  auto text = MarshalEvent(event);
  // The line feed is added only to a text that was encoded; an error goes through unchanged.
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
    // Cuts up to and including "] ", hence the 2; a message without that mark is kept whole. The
    // view points into the exception, so the text is copied into the new error before the handler
    // ends.
    if (const auto close = what.find("] "); close != std::string_view::npos) {
      what.remove_prefix(close + 2);
    }
    return Fail("invalid event JSON: " + std::string(what));
  }
  if (!doc.is_object()) {
    return Fail("invalid event JSON: not an object");
  }
  Event event;
  // Members come in key order, not text order, so with several bad fields the error names the
  // first by key: "host" before "uuid". For a key that appears twice, the parser has kept the last
  // value.
  for (const auto& [key, value] : doc.items()) {
    if (auto ok = readField(event, key, value); !ok) {
      return std::unexpected(ok.error());
    }
  }
  return event;
}

}  // namespace qz::api_client
