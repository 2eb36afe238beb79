#pragma once

// Refusals for want of an ACL permission. A server from 6.0 on may run the agent under an ACL
// user that is allowed only some commands; a command the user may not run is answered with an
// error reply whose first word is NOPERM, naming the command:
//
//   NOPERM this user has no permissions to run the 'config|get' command          (7.0)
//   NOPERM User mon has no permissions to run the 'info' command                  (7.2)
//   NOPERM this user has no permissions to run the 'config' command or its subcommand  (6.x)
//
// Such a refusal lasts until an operator grants the permission, so the collectors report it
// once, with the ACL rule that grants it, instead of as a failure on every poll.
//
// Pure functions; safe to call from any task.

#include <optional>
#include <string>
#include <string_view>

#include "core/error/error.h"

namespace qz::redis_metrics {

// What a refusal tells an operator.
struct Refusal {
  // The ACL rule that grants the refused command ("+config|get", "+info"); empty when the
  // server's text names no command this way.
  std::string rule;
  // The server's text, bounded and quoted as the collectors show a server's text
  // (gofmt::ShowBounded), for a log line.
  std::string shown;

  friend bool operator==(const Refusal&, const Refusal&) = default;
};

// AsRefusal tells whether `error` is a server's NOPERM refusal and, when it is, what it says.
std::optional<Refusal> AsRefusal(const Error& error);

// GrantRule reads the refused command out of the text of a NOPERM reply and returns the ACL
// rule that grants it: "+" and the command, "config|get" for a subcommand. Returns "" when the
// text names no command, or a name that is not made of the characters of command names (a
// rule that an operator is told to grant must be one that a server would have named).
std::string GrantRule(std::string_view message);

}  // namespace qz::redis_metrics
