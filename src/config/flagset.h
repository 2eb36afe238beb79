#pragma once

// FlagSet is the option registry behind Config: named options bound to Values, the record
// of which options have been set, and the command-line parser. Config offers every
// operation of it directly; the type is public so that look-ups can hand out Flag records.
//
// Not synchronised: it is filled and parsed during start-up, on one task. The registry owns
// the Value holders; the variables behind them belong to the caller.

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "config/value.h"
#include "core/error/error.h"

namespace qz::config {

// Flag is one registered option.
class Flag {
 public:
  Flag(std::string name, std::string usage, std::shared_ptr<Value> value);

  const std::string& Name() const { return name_; }
  const std::string& Usage() const { return usage_; }
  // DefValue is the text form of the variable when the option was registered.
  const std::string& DefValue() const { return defValue_; }
  // String is the text form of the variable now.
  std::string String() const { return value_->String(); }
  Value& GetValue() const { return *value_; }

 private:
  std::string name_;
  std::string usage_;
  std::shared_ptr<Value> value_;
  std::string defValue_;
};

class FlagSet {
 public:
  // Var registers an option. Registering a name twice is a programming error (Panic).
  void Var(std::shared_ptr<Value> value, std::string_view name, std::string_view usage);

  // Lookup gives the option of that name, or null.
  const Flag* Lookup(std::string_view name) const;

  // Set sets an option by name and counts it as set. An unknown name fails with
  // "no such flag -NAME", a bad value with the Value's reason; neither marks anything.
  Result<void> Set(std::string_view name, std::string_view value);

  // IsSet reports whether the command line or a successful Set gave the option.
  bool IsSet(std::string_view name) const;

  // Parse reads options from the command-line arguments (the program name left out) and
  // keeps the arguments after them as positional ones.
  Result<void> Parse(const std::vector<std::string>& args);

  // VisitAll calls fn for every option, Visit for every set option, by ascending name.
  void VisitAll(const std::function<void(const Flag&)>& fn) const;
  void Visit(const std::function<void(const Flag&)>& fn) const;

  // Args are the positional arguments left after Parse.
  const std::vector<std::string>& Args() const { return args_; }
  // NFlag is the number of options set.
  size_t NFlag() const { return actual_.size(); }

 private:
  // parseOne reads one option from args_[pos...]; returns false when parsing stops there.
  Result<bool> parseOne(size_t& pos, const std::vector<std::string>& args);

  std::map<std::string, Flag, std::less<>> formal_;
  std::set<std::string, std::less<>> actual_;
  std::vector<std::string> args_;
};

}  // namespace qz::config
