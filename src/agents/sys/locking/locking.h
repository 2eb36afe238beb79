#pragma once

// The single-instance lock: one lock file per agent name and host ID, locked exclusively for
// the life of the process. The lock is released by the kernel when the process ends, however
// it ends.

#include <string>

#include "core/error/error.h"

namespace qz::sys::locking {

// LockProcess creates the directory if needed (a failure ends the process with a FATAL
// line), opens the lock file read-only (creating it readable by its owner and group) and
// locks it without waiting. The open file is kept for the whole life of the process. Returns
// "Cannot lock file" when another open file holds the lock, which HeldElsewhere recognises;
// any other failure is returned with the path and the reason ("open PATH: Permission
// denied").
Result<void> LockProcess(const std::string& dir, const std::string& lockName);

// LockFile_NoBlock takes an exclusive lock on the open file without waiting: "Cannot lock
// file" when another open file holds it, the system's reason when the lock cannot be taken
// at all.
Result<void> LockFile_NoBlock(int fd);

// HeldElsewhere tells whether a locking error means that another open file, and so another
// live process (or this one through another open), holds the lock.
bool HeldElsewhere(const Error& e);

}  // namespace qz::sys::locking
