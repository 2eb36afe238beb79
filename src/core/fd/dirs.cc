#include "core/fd/dirs.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace qz::fd {

std::string DirOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    return ".";
  }
  const size_t end = path.find_last_not_of('/', slash);
  return end == std::string::npos ? "/" : path.substr(0, end + 1);
}

Result<void> MkdirAll(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      return {};
    }
    return Fail(fmt::format("mkdir {}: not a directory", dir));
  }
  const std::string parent = DirOf(dir);
  if (parent != dir && parent != "." && parent != "/") {
    if (auto r = MkdirAll(parent); !r) {
      return r;
    }
  }
  if (::mkdir(dir.c_str(), 0755) != 0) {
    const int err = errno;
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      return {};
    }
    return Fail(fmt::format("mkdir {}: {}", dir, std::strerror(err)));
  }
  ::chmod(dir.c_str(), 0755);
  return {};
}

}  // namespace qz::fd
