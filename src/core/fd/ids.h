#pragma once

// The process's user and groups by name, for messages that tell an operator which user lacks
// a right and which group would give it.

#include <sys/types.h>

#include <string>

namespace qz::fd {

// UserName is the name of the user `uid`, or its number when the user database has none.
std::string UserName(uid_t uid);

// GroupName is the name of the group `gid`, or its number when the group database has none.
std::string GroupName(gid_t gid);

// HasGroup tells whether the process has the group `gid`, as its effective group or one of its
// supplementary groups (those it started with: a user added to a group later gets it only in
// processes started after that).
bool HasGroup(gid_t gid);

}  // namespace qz::fd
