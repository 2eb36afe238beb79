/*
 * Keeps options in a name-sorted map and, apart from it, the set of names given so far. Var has to
 * register an option before Set or Parse can find it. Parse calls parseOne repeatedly with a
 * shared position until it reports a stop or an error. A name joins the set only once its Value
 * has accepted the text, and options applied before an error stay applied.
 */
#include "config/flagset.h"

#include <utility>

#include <fmt/format.h>

#include "core/gofmt/quote.h"
#include "core/panic/panic.h"

namespace qz::config {

Flag::Flag(std::string name, std::string usage, std::shared_ptr<Value> value)
    : name_(std::move(name)), usage_(std::move(usage)), value_(std::move(value)) {
  // Taken once, so the variable must already hold its default at registration.
  defValue_ = value_->String();
}

void FlagSet::Var(std::shared_ptr<Value> value, std::string_view name, std::string_view usage) {
  if (value == nullptr) {
    throw Panic(fmt::format("variable type not supported for option {}", name));
  }
  // Checked first because emplace would silently keep the old entry and drop the new one.
  if (formal_.contains(name)) {
    throw Panic(fmt::format("flag redefined: {}", name));
  }
  formal_.emplace(std::string(name), Flag(std::string(name), std::string(usage), std::move(value)));
}

const Flag* FlagSet::Lookup(std::string_view name) const {
  const auto it = formal_.find(name);
  // Map nodes do not move, so this pointer outlives later registrations.
  return it == formal_.end() ? nullptr : &it->second;
}

Result<void> FlagSet::Set(std::string_view name, std::string_view value) {
  const auto it = formal_.find(name);
  if (it == formal_.end()) {
    return Fail(fmt::format("no such flag -{}", name));
  }
  auto r = it->second.GetValue().Set(value);
  if (!r) {
    return r;
  }
  actual_.emplace(name);
  return {};
}

bool FlagSet::IsSet(std::string_view name) const { return actual_.contains(name); }

Result<void> FlagSet::Parse(const std::vector<std::string>& args) {
  size_t pos = 0;
  while (true) {
    auto more = parseOne(pos, args);
    if (!more) {
      // After an unknown "-x" the position is already past it; after bad syntax such as "---x"
      // that argument stays first in args_.
      args_.assign(args.begin() + static_cast<std::ptrdiff_t>(pos), args.end());
      return std::unexpected(more.error());
    }
    if (!*more) {
      break;
    }
  }
  args_.assign(args.begin() + static_cast<std::ptrdiff_t>(pos), args.end());
  return {};
}

Result<bool> FlagSet::parseOne(size_t& pos, const std::vector<std::string>& args) {
  if (pos >= args.size()) {
    return false;
  }
  const std::string& s = args[pos];
  // A lone "-" and anything not starting with "-" are positional.
  if (s.size() < 2 || s[0] != '-') {
    return false;
  }
  size_t dashes = 1;
  if (s[1] == '-') {
    ++dashes;
    if (s.size() == 2) {
      ++pos;  // "--" ends the options and is consumed.
      return false;
    }
  }
  std::string_view name = std::string_view(s).substr(dashes);
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    return Fail(fmt::format("bad flag syntax: {}", s));
  }
  ++pos;
  bool hasValue = false;
  std::string_view value;
  // Only the first "=" splits: "--a=b=c" gives name "a" and value "b=c". hasValue tells "--a="
  // (empty value) from "--a" (none).
  if (const size_t eq = name.find('=', 1); eq != std::string_view::npos) {
    value = name.substr(eq + 1);
    hasValue = true;
    name = name.substr(0, eq);
  }
  const auto it = formal_.find(name);
  if (it == formal_.end()) {
    return Fail(fmt::format("flag provided but not defined: -{}", name));
  }
  Value& v = it->second.GetValue();
  // For a boolean v, "-v false" sets "true", and "false" then ends parsing as a positional
  // argument.
  if (v.IsBoolFlag()) {
    // A boolean never takes the next argument as its value.
    if (hasValue) {
      if (auto r = v.Set(value); !r) {
        return Fail(fmt::format("invalid boolean value {} for -{}: {}", gofmt::Quote(value), name,
                                r.error().Message()));
      }
    } else if (auto r = v.Set("true"); !r) {
      return Fail(fmt::format("invalid boolean flag {}: {}", name, r.error().Message()));
    }
  } else {
    // The next argument is taken whatever it looks like: "-n -5" passes "-5" as the value.
    if (!hasValue && pos < args.size()) {
      value = args[pos];
      hasValue = true;
      ++pos;
    }
    if (!hasValue) {
      return Fail(fmt::format("flag needs an argument: -{}", name));
    }
    if (auto r = v.Set(value); !r) {
      return Fail(fmt::format("invalid value {} for flag -{}: {}", gofmt::Quote(value), name,
                              r.error().Message()));
    }
  }
  // A repeated option reaches its Value again but is counted once.
  actual_.emplace(name);
  return true;
}

void FlagSet::VisitAll(const std::function<void(const Flag&)>& fn) const {
  for (const auto& [name, flag] : formal_) {
    fn(flag);
  }
}

void FlagSet::Visit(const std::function<void(const Flag&)>& fn) const {
  for (const auto& name : actual_) {
    // The unchecked find holds because names enter actual_ only after being found in formal_,
    // which never loses entries.
    fn(formal_.find(name)->second);
  }
}

}  // namespace qz::config
