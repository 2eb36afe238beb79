#pragma once

// The single-instance lock: one lock file per agent name and host ID, locked exclusively for
// the life of the process. The lock is released by the kernel when the process ends, however
// it ends.

#include <string>

#include "core/error/error.h"

namespace qz::locking {

// LockProcess creates the directory if needed (a failure ends the process with a FATAL
// line), opens the lock file read-only (creating it owner-read-only) and locks it without
// waiting. The open file is kept for the whole life of the process. Returns the open or lock
// error; "Cannot lock file" when another process holds the lock.
Result<void> LockProcess(const std::string& dir, const std::string& lockName);

// LockFile_NoBlock takes an exclusive lock on the open file without waiting.
Result<void> LockFile_NoBlock(int fd);

}  // namespace qz::locking
