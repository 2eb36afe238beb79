#pragma once

// Field tables: one entry per member of a record, holding its JSON key and how the member is
// written and read. A record's table drives both its writer (keys in table order, through
// JsonWriter, so the bytes stay those of the hand-written writer) and its readers, so that a
// key is spelled once.
//
// The strict reader (the event's) refuses a value of the wrong type or range with a message
// naming the key; null leaves the member as it is, as a missing key does. The lenient reader
// (the records the service sends) follows the rules of json.h: a value of the wrong type
// leaves its member unfilled and the rest of the record is still read. Members that are
// records, lists, dictionaries or any JSON value are written with WriteJson and read with
// ReadJson (records_json.h).
//
// Tables are constant data; everything here is a pure function of its arguments.

#include <concepts>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

#include "api_client/records/internal/json.h"
#include "api_client/records/internal/records_json.h"
#include "core/error/error.h"

namespace qz::api_client::internal {

// How a member appears in JSON: in its natural form, (integers) as a decimal inside a JSON
// string, or (optional bytes) as Base64 text, null when absent.
enum class Form { kNatural, kQuotedDecimal, kBase64 };

// Whether a member is written always, or only when it differs from its zero value.
enum class Omit { kNever, kWhenZero };

template <class R>
struct Field {
  std::string_view key;
  void (*write)(JsonWriter& w, std::string_view key, const R& record);
  // Fails with `"KEY" must be ...`. Null for members that have no strict form (signed
  // integers, records, lists, dictionaries, any JSON value).
  Result<void> (*readStrict)(const nlohmann::json& value, std::string_view key, R& record);
  void (*read)(const Json& value, R& record);
};

namespace fields {

template <class>
struct MemberOf;
template <class R, class T>
struct MemberOf<T R::*> {
  using Record = R;
  using Value = T;
};

template <Form F, class T>
void writeValue(JsonWriter& w, const T& v) {
  if constexpr (F == Form::kBase64) {
    static_assert(std::is_same_v<T, std::optional<std::string>>, "Base64 holds optional bytes");
    if (v) {
      w.String(Base64(*v));
    } else {
      w.Null();
    }
  } else if constexpr (std::is_same_v<T, std::string>) {
    w.String(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.Bool(v);
  } else if constexpr (std::is_same_v<T, double>) {
    w.Float(v);
  } else if constexpr (std::is_same_v<T, float>) {
    w.Float32(v);
  } else if constexpr (std::unsigned_integral<T>) {
    if constexpr (F == Form::kQuotedDecimal) {
      w.QuotedUnsigned(v);
    } else {
      w.Unsigned(v);
    }
  } else if constexpr (std::signed_integral<T>) {
    w.Signed(v);
  } else {
    // Records, lists, dictionaries and JSON values, found by argument-dependent lookup.
    WriteJson(w, v);
  }
}

template <Form F, class T>
void readLenient(const Json& value, T& out) {
  if constexpr (F == Form::kBase64) {
    ReadBase64(value, out);
  } else if constexpr (F == Form::kQuotedDecimal) {
    ReadQuotedUint64(value, out);
  } else if constexpr (std::is_same_v<T, std::string>) {
    ReadString(value, out);
  } else if constexpr (std::is_same_v<T, bool>) {
    ReadBool(value, out);
  } else if constexpr (std::is_same_v<T, double>) {
    ReadFloat(value, out);
  } else if constexpr (std::is_same_v<T, float>) {
    ReadFloat32(value, out);
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    ReadUint64(value, out);
  } else if constexpr (std::is_same_v<T, std::uint32_t>) {
    ReadUint32(value, out);
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    ReadInt64(value, out);
  } else if constexpr (std::is_same_v<T, Json>) {
    out = value;
  } else {
    ReadJson(value, out);
  }
}

template <Form F, class T>
constexpr bool kHasStrictForm = F != Form::kBase64 &&
                                (std::is_same_v<T, std::string> || std::is_floating_point_v<T> ||
                                 std::unsigned_integral<T>);

inline Result<void> mustBe(std::string_view key, std::string_view want) {
  return Fail("\"" + std::string(key) + "\" must be " + std::string(want));
}

// readQuotedDecimal accepts a JSON string holding a decimal number literal without sign,
// fraction, exponent or leading zeros that fits in 64 bits.
Result<void> readQuotedDecimal(const nlohmann::json& value, std::string_view key,
                               std::uint64_t& out);

template <Form F, class T>
Result<void> readStrict(const nlohmann::json& value, std::string_view key, T& out) {
  if (value.is_null()) {
    return {};
  }
  if constexpr (std::is_same_v<T, std::string>) {
    if (!value.is_string()) {
      return mustBe(key, "a string");
    }
    out = value.get<std::string>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!value.is_boolean()) {
      return mustBe(key, "true or false");
    }
    out = value.get<bool>();
  } else if constexpr (std::is_floating_point_v<T>) {
    // The parser has already refused literals beyond the range of a double.
    if (!value.is_number()) {
      return mustBe(key, "a number");
    }
    out = value.get<T>();
  } else if constexpr (F == Form::kQuotedDecimal) {
    static_assert(std::is_same_v<T, std::uint64_t>, "quoted decimals are 64-bit unsigned");
    return readQuotedDecimal(value, key, out);
  } else {
    static_assert(std::unsigned_integral<T>, "no strict reader for this member type");
    if (value.type() != nlohmann::json::value_t::number_unsigned ||
        value.get<std::uint64_t>() > std::numeric_limits<T>::max()) {
      return mustBe(key, "an unsigned integer");
    }
    out = static_cast<T>(value.get<std::uint64_t>());
  }
  return {};
}

}  // namespace fields

// FieldOf is the table entry of the member M under `key`.
template <auto M, Form F = Form::kNatural, Omit O = Omit::kNever>
constexpr Field<typename fields::MemberOf<decltype(M)>::Record> FieldOf(std::string_view key) {
  using R = typename fields::MemberOf<decltype(M)>::Record;
  using T = typename fields::MemberOf<decltype(M)>::Value;
  Result<void> (*strict)(const nlohmann::json&, std::string_view, R&) = nullptr;
  if constexpr (fields::kHasStrictForm<F, T>) {
    strict = [](const nlohmann::json& value, std::string_view k, R& record) {
      return fields::readStrict<F>(value, k, record.*M);
    };
  }
  return {key,
          [](JsonWriter& w, std::string_view k, const R& record) {
            const T& v = record.*M;
            if (O == Omit::kWhenZero && v == T{}) {
              return;
            }
            w.Key(k);
            fields::writeValue<F>(w, v);
          },
          strict, [](const Json& value, R& record) { fields::readLenient<F>(value, record.*M); }};
}

// WriteFields writes the record as one object, its members in table order.
template <class R, std::size_t N>
void WriteFields(JsonWriter& w, const R& record, const Field<R> (&table)[N]) {
  w.BeginObject();
  for (const Field<R>& f : table) {
    f.write(w, f.key, record);
  }
  w.EndObject();
}

// ReadFieldsStrict fills the record from an object: each member of the object whose key the
// table has goes through its entry; other keys are ignored. Every member of the table must
// have a strict form.
template <class R, std::size_t N>
Result<void> ReadFieldsStrict(const nlohmann::json& object, R& record, const Field<R> (&table)[N]) {
  for (const auto& [key, value] : object.items()) {
    for (const Field<R>& f : table) {
      if (f.key == key) {
        if (f.readStrict == nullptr) {
          throw std::logic_error("no strict form for the member \"" + std::string(f.key) + "\"");
        }
        if (auto ok = f.readStrict(value, f.key, record); !ok) {
          return ok;
        }
        break;
      }
    }
  }
  return {};
}

// ReadFields fills what it can of the record from a value: each member of an object whose
// key the table has goes through its entry; other keys, and values that are not objects, are
// ignored.
template <class R, std::size_t N>
void ReadFields(const Json& value, R& record, const Field<R> (&table)[N]) {
  if (!value.is_object()) {
    return;
  }
  for (const auto& [key, member] : value.items()) {
    for (const Field<R>& f : table) {
      if (f.key == key) {
        f.read(member, record);
        break;
      }
    }
  }
}

}  // namespace qz::api_client::internal
