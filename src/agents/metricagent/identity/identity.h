#pragma once

// Who the agent is: its program name, its version and the run directory it uses unless told
// otherwise. The agent's settings take these as their defaults; the local tools that talk to
// the running agent (qz-status) take them from here too, so that they need nothing else of
// the agent's code. Constants only; nothing to link.

namespace qz::identity {

inline constexpr const char* kName = "qz-redis-metrics";
inline constexpr const char* kVersion = "1.7.199";
// The default of the "run-dir" option: where the agent's sockets live.
inline constexpr const char* kDefaultRunDir = "/var/run/orvasta";

}  // namespace qz::identity
