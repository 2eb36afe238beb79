#pragma once

// The JSON encoder and the lenient decoding helpers of the API records. Every record of the
// library is written through JsonWriter so that all of them share one byte-exact form:
// compact, keys in the order written, texts escaped as the service expects (also "<", ">",
// "&", U+2028 and U+2029; invalid UTF-8 becomes U+FFFD), floats in their shortest round-trip
// form, and no form at all for NaN and infinities.
//
// Decoding follows the usual rules for API responses: unknown keys are ignored, a null leaves
// a field as it was, and a value of the wrong type leaves its field unfilled while the rest
// of the record is still read.
//
// Everything here is a pure function of its arguments or works on an object owned by one
// task.

#include <cstddef>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/error.h"

namespace qz::api_client::internal {

using Json = nlohmann::ordered_json;

// ---- encoding ----

// AppendString writes `s` as a JSON string.
void AppendString(std::string& out, std::string_view s);

// AppendUnsigned and AppendSigned write decimal integers.
void AppendUnsigned(std::string& out, std::uint64_t value);
void AppendSigned(std::string& out, std::int64_t value);

// AppendFloat writes the shortest decimal that reads back to the same value: plain digits for
// magnitudes from 1e-6 up to 1e21, exponent form outside ("1e+21", "2.5e-7"). AppendFloat32
// does the same for a 32-bit float, with the shortest form of that width. NaN and infinities
// fail with "json: unsupported value: NaN" (or +Inf, -Inf).
Result<void> AppendFloat(std::string& out, double value);
Result<void> AppendFloat32(std::string& out, float value);

// Base64 is the standard alphabet with padding.
std::string Base64(std::string_view bytes);
std::optional<std::string> DecodeBase64(std::string_view text);

// JsonWriter builds one JSON text. Commas are placed by the writer; a value written after Key
// becomes that member's value. The first float that has no JSON form makes Finish fail.
class JsonWriter {
 public:
  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  JsonWriter& Key(std::string_view key);

  JsonWriter& String(std::string_view s);
  JsonWriter& Unsigned(std::uint64_t value);
  JsonWriter& Signed(std::int64_t value);
  JsonWriter& QuotedUnsigned(std::uint64_t value);  // a decimal inside a JSON string
  JsonWriter& Float(double value);
  JsonWriter& Float32(float value);
  JsonWriter& Bool(bool value);
  JsonWriter& Null();
  // Value writes any JSON value, objects with their members in their stored order. Works
  // without recursion, whatever the nesting.
  JsonWriter& Value(const Json& value);

  // Finish returns the text, or the first encoding error.
  Result<std::string> Finish() &&;

 private:
  void beforeValue();

  std::string out_;
  std::vector<bool> hasMember_;  // one entry per open object or array
  bool afterKey_ = false;
  std::optional<Error> err_;
};

// ---- decoding ----

// ParseJson reads one JSON text; nothing when it is malformed, or nested deeper than 1000
// levels.
std::optional<Json> ParseJson(std::string_view text);

// ParseJsonDocument reads one JSON text, without exceptions, into a document whose members
// are in key order, and says why when it cannot: the parser's own message ("parse error at
// line 1, column 7: ..."). It sets no depth limit: the parser and the document work without
// recursion, and the records read this way (events in fault files) may carry deeply nested
// values under keys they ignore.
Result<nlohmann::json> ParseJsonDocument(std::string_view text);

// Each reader stores a value of the right type and returns true; it leaves `out` unchanged
// for null (returning true) and for a value of another type or out of range (returning
// false).
bool ReadString(const Json& v, std::string& out);
bool ReadBool(const Json& v, bool& out);
bool ReadUint64(const Json& v, std::uint64_t& out);
bool ReadUint32(const Json& v, std::uint32_t& out);
bool ReadInt64(const Json& v, std::int64_t& out);
bool ReadFloat(const Json& v, double& out);
bool ReadFloat32(const Json& v, float& out);
// A decimal inside a JSON string.
bool ReadQuotedUint64(const Json& v, std::uint64_t& out);
// A Base64 string into bytes; null makes the bytes absent.
bool ReadBase64(const Json& v, std::optional<std::string>& out);
// An object of strings. Members whose value is not a string are skipped; a null member
// value gives an empty string. A null object leaves `out` empty.
bool ReadStringMap(const Json& v, std::map<std::string, std::string>& out);
// An object of text values where a value written as a JSON boolean or number is read as its
// JSON text ("true", "6380"): a setting such as {"tls": true} must not vanish. Other values
// (lists, objects) are skipped; a null member value gives an empty string.
bool ReadScalarMap(const Json& v, std::map<std::string, std::string>& out);

}  // namespace qz::api_client::internal
