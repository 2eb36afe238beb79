#include "core/fd/dirs.h"

#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "core/fd/io.h"

namespace qz::fd {
namespace {

bool isDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::string DirOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    return ".";
  }
  const size_t end = path.find_last_not_of('/', slash);
  return end == std::string::npos ? "/" : path.substr(0, end + 1);
}

std::string MkdirError::Message() const {
  return fmt::format("mkdir {}: {}", path, err == ENOTDIR ? "not a directory" : ErrnoText(err));
}

std::expected<void, MkdirError> MkdirAll(const std::string& dir, mode_t mode, Umask umask) {
  if (dir.empty()) {
    return std::unexpected(MkdirError{dir, EINVAL});
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      return {};
    }
    return std::unexpected(MkdirError{dir, ENOTDIR});
  }
  const std::string parent = DirOf(dir);
  if (parent != dir && parent != "." && parent != "/") {
    if (auto r = MkdirAll(parent, mode, umask); !r) {
      return r;
    }
  }
  if (::mkdir(dir.c_str(), mode) != 0) {
    const int err = errno;
    // Another process may have made it meanwhile (EEXIST), or mkdir may answer another error
    // for a directory that is there; what counts is that it is there.
    if (isDir(dir)) {
      return {};
    }
    return std::unexpected(MkdirError{dir, err});
  }
  if (umask == Umask::kIgnored) {
    ::chmod(dir.c_str(), mode);
  }
  return {};
}

}  // namespace qz::fd
