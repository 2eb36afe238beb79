#include "agents/sys/locking/locking.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/types.h>

#include <cerrno>
#include <filesystem>
#include <string_view>

#include <fmt/format.h>

#include "core/fd/dirs.h"
#include "core/fd/io.h"
#include "core/fd/sys.h"
#include "core/fd/unique_fd.h"
#include "log/log.h"

namespace qz::sys::locking {
namespace {

// The lock directory decides which instance may run, so nobody but its owner may write it.
constexpr mode_t kDirMode = 0755;

// The lock file is only ever opened read-only (flock needs no more), so nobody needs to write
// it. Its group may read it: the file takes its creator's group, or the directory's when the
// directory is set-group-ID, and every agent of that group can then open and lock a file that
// another member, or root in such a directory, created. The lock, not the mode, keeps a second
// instance out.
constexpr mode_t kLockFileMode = 0440;

// The text of a lock held by another open file, the one failure that means another instance.
constexpr std::string_view kHeldText = "Cannot lock file";

// The locked file, kept open for the life of the process: closing it would release the lock.
fd::UniqueFd& heldLock() {
  static fd::UniqueFd held;
  return held;
}

}  // namespace

Result<void> LockFile_NoBlock(int fd) {
  if (auto locked = fd::Flock(fd, LOCK_EX | LOCK_NB); !locked) {
    if (locked.error() == EWOULDBLOCK) {
      return Fail(std::string(kHeldText));
    }
    return Fail(fd::ErrnoText(locked.error()));
  }
  return {};
}

bool HeldElsewhere(const Error& e) { return e.Message() == kHeldText; }

Result<void> LockProcess(const std::string& dir, const std::string& lockName) {
  // Missing directories get kDirMode less what the umask takes away, never more.
  if (auto made = fd::MkdirAll(dir, kDirMode, fd::Umask::kNarrows); !made) {
    log::Fatalf("error creating locking directory ({}): {}", dir, fd::ErrnoText(made.error().err));
  }
  const std::string path = (std::filesystem::path(dir) / lockName).string();
  fd::SysResult<fd::UniqueFd> file = fd::Open(path, O_RDONLY | O_CREAT | O_CLOEXEC, kLockFileMode);
  if (!file) {
    return Fail(fd::ErrorText("open", path, file.error()));
  }
  if (auto locked = LockFile_NoBlock(file->Get()); !locked) {
    if (HeldElsewhere(locked.error())) {
      return locked;
    }
    return Fail(fmt::format("lock {}: {}", path, locked.error().Message()));
  }
  heldLock() = std::move(*file);
  return {};
}

}  // namespace qz::sys::locking
