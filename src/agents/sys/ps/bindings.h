#pragma once

// Binding lists: the network addresses on which a database server listens, optionally
// qualified by the network namespace in which they are valid. The text form is either
// "ADDR,ADDR,..." or "NAMESPACE@(ADDR,ADDR,...)", each ADDR being "a.b.c.d:port",
// "[v6]:port" or "0:port" (every address). Parsing normalises every address to its
// canonical text (see agents/common/addr.h), so equal lists compare equal as text.
//
// Bindings is a plain value; safe to copy and to read from any task.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents/common/addr.h"

namespace qz::sys::ps {

class Bindings {
 public:
  Bindings(std::vector<std::string> bind, std::string ns)
      : bind_(std::move(bind)), namespace_(std::move(ns)) {}

  // Bind is the normalised addresses, each an IP address and a port.
  const std::vector<std::string>& Bind() const { return bind_; }

  // Namespace is the network namespace the list names, or empty.
  const std::string& Namespace() const { return namespace_; }

  // GetBinds is the addresses joined with "," (empty for none).
  std::string GetBinds() const;

  friend bool operator==(const Bindings&, const Bindings&) = default;

 private:
  std::vector<std::string> bind_;
  std::string namespace_;
};

// ParseBindings reads a binding list. Without resolution every entry must be an address
// with a port; with it, an entry may also be "host:port", which stands for every address the
// host name resolves to, and the resulting list is sorted. Nothing is returned when the
// text is not a valid list: an empty list, one entry that yields no address, an empty
// namespace, or a namespace form without its closing ")".
std::optional<Bindings> ParseBindings(std::string_view text, bool resolve);

// As above, resolving host names with `resolver` instead of the system's resolver.
std::optional<Bindings> ParseBindings(std::string_view text, bool resolve,
                                      const common::Resolver& resolver);

// SetDefaultNetNamespace switches the calling task to the default network namespace and
// returns the procedure that switches it back. Tasks of this agent never leave the
// default namespace, so there is nothing to switch: the returned procedure does nothing.
std::function<void()> SetDefaultNetNamespace();

}  // namespace qz::sys::ps
