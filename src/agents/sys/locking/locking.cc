#include "agents/sys/locking/locking.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "log/log.h"

namespace qz::locking {
namespace {

// The locked file, never closed: closing it would release the lock.
int lockFd = -1;

}  // namespace

Result<void> LockFile_NoBlock(int fd) {
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    return Fail("Cannot lock file");
  }
  return {};
}

Result<void> LockProcess(const std::string& dir, const std::string& lockName) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    log::Fatalf("error creating locking directory ({}): {}", dir, ec.message());
  }
  const std::string path = (std::filesystem::path(dir) / lockName).string();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0400);
  if (fd < 0) {
    return Fail(fmt::format("open {}: {}", path, std::strerror(errno)));
  }
  if (auto locked = LockFile_NoBlock(fd); !locked) {
    ::close(fd);
    return locked;
  }
  lockFd = fd;
  return {};
}

}  // namespace qz::locking
