#pragma once

// How the agent learns that a supervising agent started it.

namespace qz::options {

// IsSupervisorChild is true when "__QZ_SUPERVISOR" is set and not empty: the supervisor keeps
// the agent single, so no instance lock is taken.
bool IsSupervisorChild();

// LogStdStreams copies the lines of the inherited descriptors 3 ("stdout") and 4 ("stderr")
// into the log at WARN level, labelled "(stdout)" and "(stderr)", when "__QZ_SUPERVISOR" is
// exactly "streams:1". Otherwise it does nothing.
void LogStdStreams();

}  // namespace qz::options
