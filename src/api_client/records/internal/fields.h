#pragma once

// Field tables: one entry per member of a record, holding its JSON key and how the member is
// written and read. A record's table drives both its writer (keys in table order, through
// JsonWriter, so the bytes stay those of the hand-written writer) and its reader, so that a
// key is spelled once.
//
// The strict reader refuses a value of the wrong type or range with a message naming the key;
// null leaves the member as it is, as a missing key does.
//
// Tables are constant data; everything here is a pure function of its arguments.

#include <concepts>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <type_traits>

#include "api_client/records/internal/json.h"
#include "core/error/error.h"

namespace qz::api_client::internal {

// How a member appears in JSON: in its natural form, or (integers) as a decimal inside a
// JSON string.
enum class Form { kNatural, kQuotedDecimal };

// Whether a member is written always, or only when it differs from its zero value.
enum class Omit { kNever, kWhenZero };

template <class R>
struct Field {
  std::string_view key;
  void (*write)(JsonWriter& w, std::string_view key, const R& record);
  // Fails with `"KEY" must be ...`.
  Result<void> (*readStrict)(const nlohmann::json& value, std::string_view key, R& record);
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
  if constexpr (std::is_same_v<T, std::string>) {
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
  } else {
    static_assert(std::signed_integral<T>, "no JSON form for this member type");
    w.Signed(v);
  }
}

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
  return {key,
          [](JsonWriter& w, std::string_view k, const R& record) {
            const T& v = record.*M;
            if (O == Omit::kWhenZero && v == T{}) {
              return;
            }
            w.Key(k);
            fields::writeValue<F>(w, v);
          },
          [](const nlohmann::json& value, std::string_view k, R& record) {
            return fields::readStrict<F>(value, k, record.*M);
          }};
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
// table has goes through its entry; other keys are ignored.
template <class R, std::size_t N>
Result<void> ReadFieldsStrict(const nlohmann::json& object, R& record, const Field<R> (&table)[N]) {
  for (const auto& [key, value] : object.items()) {
    for (const Field<R>& f : table) {
      if (f.key == key) {
        if (auto ok = f.readStrict(value, f.key, record); !ok) {
          return ok;
        }
        break;
      }
    }
  }
  return {};
}

}  // namespace qz::api_client::internal
