#pragma once

// Option values: how an option is bound to the variable it fills. A Value sets its variable
// from the text a user wrote and gives the variable's text form; Variable is the reference
// to a caller's variable of any supported type, from which the registry makes the Value.
//
// Supported variable types: bool; the integer types (read as signed or unsigned decimal,
// "0x" hexadecimal or leading-"0" octal, and checked against the type's width); enums, read
// as their underlying integer type; double; std::string; std::chrono::nanoseconds; and any
// class derived from Value, which the caller implements itself.
//
// The caller owns every variable and must keep it alive while the configuration exists.
// Values are not synchronised: they are written during start-up only.

#include <chrono>
#include <concepts>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/error/error.h"

namespace qz::config {

// Value is an option's value holder, implemented by the registry for the built-in types and
// by callers for options of their own kinds.
class Value {
 public:
  virtual ~Value() = default;

  // Set stores the value the text stands for; on failure the variable keeps its value and
  // the error says why the text was rejected.
  virtual Result<void> Set(std::string_view text) = 0;

  // String is the text form of the current value.
  virtual std::string String() const = 0;

  // IsBoolFlag marks options that the command line sets to "true" when given without a
  // value.
  virtual bool IsBoolFlag() const { return false; }
};

template <class T>
concept CharacterType = std::same_as<T, char> || std::same_as<T, wchar_t> ||
    std::same_as<T, char8_t> || std::same_as<T, char16_t> || std::same_as<T, char32_t>;

template <class T>
concept OptionVariable =
    !std::is_const_v<T> &&
    (std::same_as<T, bool> || (std::integral<T> && !CharacterType<T>) || std::is_enum_v<T> ||
     std::same_as<T, double> || std::same_as<T, std::string> ||
     std::same_as<T, std::chrono::nanoseconds> || std::derived_from<T, Value>);

namespace internal {
template <OptionVariable T>
std::shared_ptr<Value> MakeValue(T* var);
}  // namespace internal

// Variable refers to a caller's variable of a supported type, or to nothing. Registering an
// option with a Variable that refers to nothing is a programming error.
class Variable {
 public:
  Variable() = default;
  Variable(std::nullptr_t) {}  // NOLINT: a null pointer refers to nothing, like the default.
  template <OptionVariable T>
  Variable(T* var) : holder_(var == nullptr ? nullptr : internal::MakeValue(var)) {}  // NOLINT

  bool Empty() const { return holder_ == nullptr; }

  // Holder is the Value bound to the variable, or null.
  const std::shared_ptr<Value>& Holder() const { return holder_; }

 private:
  std::shared_ptr<Value> holder_;
};

}  // namespace qz::config

#include "config/internal/values.h"
