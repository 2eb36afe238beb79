/*
 * Turns the text of an address list into a Bindings value. ParseBindings splits off an optional
 * namespace and hands the rest to sanitizedBinds, which gives back a complete normalised list or
 * nothing. GetBinds joins the addresses again but leaves the namespace out.
 */
#include "agents/sys/ps/bindings.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "core/strings/strings.h"

namespace qz::sys::ps {

namespace {

// sanitizedBinds normalises every entry of the comma-separated list; one entry that
// yields no address spoils the whole list.
std::optional<std::vector<std::string>> sanitizedBinds(std::string_view list, bool resolve,
                                                       const common::Resolver& resolver) {
  std::vector<std::string> out;
  for (std::string_view part : strings::Split(list, ",")) {
    if (resolve) {
      auto addrs = common::GetOrResolveBindStr(part, resolver);
      if (!addrs || addrs->empty()) {
        return std::nullopt;
      }
      std::move(addrs->begin(), addrs->end(), std::back_inserter(out));
    } else {
      std::string bind = common::GetBindStr(part);
      if (bind.empty()) {
        return std::nullopt;
      }
      out.push_back(std::move(bind));
    }
  }
  if (out.empty()) {
    return std::nullopt;
  }
  if (resolve) {
    // Resolved addresses are sorted so that the resolver's answer order cannot make two equal
    // lists differ; unresolved lists keep the written order, and duplicates stay in both.
    std::sort(out.begin(), out.end());
  }
  return out;
}

}  // namespace

std::string Bindings::GetBinds() const {
  std::string out;
  for (size_t i = 0; i < bind_.size(); ++i) {
    if (i > 0) {
      out.push_back(',');
    }
    out += bind_[i];
  }
  return out;
}

std::optional<Bindings> ParseBindings(std::string_view text, bool resolve) {
  return ParseBindings(text, resolve, common::SystemResolve);
}

std::optional<Bindings> ParseBindings(std::string_view text, bool resolve,
                                      const common::Resolver& resolver) {
  std::string ns;
  std::string_view list = text;
  if (text.find('@') != std::string_view::npos) {
    const auto parts = strings::Split(text, "@(");
    if (parts.size() != 2 || parts[0].empty() || parts[1].size() < 2 || parts[1].back() != ')') {
      return std::nullopt;
    }
    ns = std::string(parts[0]);
    list = parts[1].substr(0, parts[1].size() - 1);
  }
  auto binds = sanitizedBinds(list, resolve, resolver);
  if (!binds) {
    return std::nullopt;
  }
  return Bindings(std::move(*binds), std::move(ns));
}

std::function<void()> SetDefaultNetNamespace() {
  return [] {};
}

}  // namespace qz::sys::ps
