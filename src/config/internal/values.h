/*
 * Adapters that let one text interface read and write a caller's typed variable. MakeValue picks
 * the adapter from the variable's type at compile time, and the adapter keeps only a raw pointer,
 * so the variable must outlive it. Where text has to be parsed, Set stores the result only on
 * success. String formats what the variable holds at the time of the call, including changes made
 * without Set. ForwardingValue instead passes both calls to the caller's own Value.
 */
#pragma once

// The Value implementations for the built-in variable types. Included by config/value.h;
// nothing else should include this file.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "config/value.h"
#include "core/error/error.h"
#include "core/gofmt/number.h"

namespace qz::config::internal {

// The reasons given when a text is not a value of the option's type.
Error NumberError(gofmt::NumError e);
// The error is already an Error, so DurationValue passes it on as it is, while the number parsers'
// errors go through NumberError first.
Result<std::chrono::nanoseconds> ParseDurationValue(std::string_view text);
std::string FormatDurationValue(std::chrono::nanoseconds d);

class BoolValue final : public Value {
 public:
  explicit BoolValue(bool* var) : var_(var) {}
  Result<void> Set(std::string_view text) override {
    const auto v = gofmt::ParseBool(text);
    // Returning before the assignment is what keeps the old value when the text is rejected.
    if (!v) {
      return std::unexpected(NumberError(v.error()));
    }
    *var_ = *v;
    return {};
  }
  std::string String() const override { return std::string(gofmt::FormatBool(*var_)); }
  bool IsBoolFlag() const override { return true; }

 private:
  bool* var_;
};

// IntegerValue serves every integer type and every enum, by the signedness and width of the
// underlying integer type.
template <class T>
class IntegerValue final : public Value {
  using Int = typename std::conditional_t<std::is_enum_v<T>, std::underlying_type<T>,
                                          std::type_identity<T>>::type;
  // The width handed to the parser: 16 for int16_t, and 8 for an enum whose underlying type is
  // uint8_t.
  static constexpr int kBits = static_cast<int>(sizeof(Int) * 8);

 public:
  explicit IntegerValue(T* var) : var_(var) {}
  Result<void> Set(std::string_view text) override {
    if constexpr (std::is_signed_v<Int>) {
      // The range check rests on kBits here, because the casts below would narrow silently. An
      // enum takes any number its underlying type can hold, whether or not an enumerator has that
      // value.
      const auto v = gofmt::ParseInt(text, kBits);
      if (!v) {
        return std::unexpected(NumberError(v.error()));
      }
      *var_ = static_cast<T>(static_cast<Int>(*v));
    } else {
      const auto v = gofmt::ParseUint(text, kBits);
      if (!v) {
        return std::unexpected(NumberError(v.error()));
      }
      *var_ = static_cast<T>(static_cast<Int>(*v));
    }
    return {};
  }
  std::string String() const override {
    // The cast to Int comes first because a scoped enum does not convert to a number by itself.
    // Widening to 64 bits then keeps the value: an int8_t of -5 gives "-5".
    if constexpr (std::is_signed_v<Int>) {
      return std::to_string(static_cast<int64_t>(static_cast<Int>(*var_)));
    } else {
      return std::to_string(static_cast<uint64_t>(static_cast<Int>(*var_)));
    }
  }

 private:
  T* var_;
};

class FloatValue final : public Value {
 public:
  explicit FloatValue(double* var) : var_(var) {}
  Result<void> Set(std::string_view text) override {
    const auto v = gofmt::ParseFloat(text);
    if (!v) {
      return std::unexpected(NumberError(v.error()));
    }
    *var_ = *v;
    return {};
  }
  std::string String() const override { return gofmt::FormatFloat(*var_); }

 private:
  double* var_;
};

class StringValue final : public Value {
 public:
  explicit StringValue(std::string* var) : var_(var) {}
  Result<void> Set(std::string_view text) override {
    // Any text is accepted, even an empty one, and its bytes are copied, so the view need not
    // outlive the call.
    var_->assign(text);
    return {};
  }
  std::string String() const override { return *var_; }

 private:
  std::string* var_;
};

class DurationValue final : public Value {
 public:
  explicit DurationValue(std::chrono::nanoseconds* var) : var_(var) {}
  Result<void> Set(std::string_view text) override {
    const auto v = ParseDurationValue(text);
    if (!v) {
      return std::unexpected(v.error());
    }
    *var_ = *v;
    return {};
  }
  std::string String() const override { return FormatDurationValue(*var_); }

 private:
  std::chrono::nanoseconds* var_;
};

// ForwardingValue lets the registry hold a caller's own Value without owning it.
class ForwardingValue final : public Value {
 public:
  explicit ForwardingValue(Value* target) : target_(target) {}
  Result<void> Set(std::string_view text) override { return target_->Set(text); }
  std::string String() const override { return target_->String(); }
  bool IsBoolFlag() const override { return target_->IsBoolFlag(); }

 private:
  Value* target_;
};

// The order of the branches matters: bool is also an integral type, so it must be matched before
// the last branch, which takes the integers and enums that OptionVariable still admits. A null var
// is not checked here; Variable tests for it before calling.
template <OptionVariable T>
std::shared_ptr<Value> MakeValue(T* var) {
  if constexpr (std::derived_from<T, Value>) {
    return std::make_shared<ForwardingValue>(var);
  } else if constexpr (std::same_as<T, bool>) {
    return std::make_shared<BoolValue>(var);
  } else if constexpr (std::same_as<T, double>) {
    return std::make_shared<FloatValue>(var);
  } else if constexpr (std::same_as<T, std::string>) {
    return std::make_shared<StringValue>(var);
  } else if constexpr (std::same_as<T, std::chrono::nanoseconds>) {
    return std::make_shared<DurationValue>(var);
  } else {
    return std::make_shared<IntegerValue<T>>(var);
  }
}

}  // namespace qz::config::internal
