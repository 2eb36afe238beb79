/*
 * Creates directory trees and explains in words why a directory can't be written to. MkdirAll
 * works from the deepest path upwards through DirOf until it meets an existing directory, then
 * makes the missing levels on the way back. The advice functions combine stat data with names from
 * the user and group databases. Nothing is kept between calls.
 */
#include "core/fd/dirs.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include <fmt/format.h>

#include "core/fd/io.h"

namespace qz::fd {
namespace {

bool isDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Falls back to the decimal id when the lookup fails or finds no entry; getpwuid_r returns 0 in
// the latter case, so found must be tested too.
std::string userName(uid_t uid) {
  std::array<char, 4096> buf{};
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr) {
    return found->pw_name;
  }
  return std::to_string(uid);
}

std::string groupName(gid_t gid) {
  std::array<char, 4096> buf{};
  group gr{};
  group* found = nullptr;
  if (::getgrgid_r(gid, &gr, buf.data(), buf.size(), &found) == 0 && found != nullptr) {
    return found->gr_name;
  }
  return std::to_string(gid);
}

}  // namespace

// Searching back from the last slash skips repeated ones: "/a//b" gives "/a", "/a" gives "/", and
// "a/b/" gives "a/b".
std::string DirOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    return ".";
  }
  const size_t end = path.find_last_not_of('/', slash);
  return end == std::string::npos ? "/" : path.substr(0, end + 1);
}

std::string MkdirError::Message() const {
  if (err == ENOTDIR) {
    return fmt::format("mkdir {}: not a directory", path);
  }
  return ErrorText("mkdir", path, err);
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
    // Saved first because the stat in isDir may overwrite errno.
    const int err = errno;
    // Another process may have made it meanwhile (EEXIST), or mkdir may answer another error
    // for a directory that is there; what counts is that it is there.
    if (isDir(dir)) {
      return {};
    }
    return std::unexpected(MkdirError{dir, err});
  }
  // mkdir clears the umask bits from mode, so 0777 under umask 022 yields 0755; chmod then sets
  // the full mode. Directories that already existed returned earlier and keep theirs.
  if (umask == Umask::kIgnored) {
    ::chmod(dir.c_str(), mode);
  }
  return {};
}

std::string UnwritableDirText(const std::string& dir, uid_t uid, gid_t gid) {
  struct stat st {};
  std::string owner = "an unknown owner";
  std::string mode;
  if (::stat(dir.c_str(), &st) == 0) {
    owner = userName(st.st_uid) + ":" + groupName(st.st_gid);
    // The mask drops the file type bits, so 040755 prints as 0755.
    mode = fmt::format(" with mode {:04o}", st.st_mode & 07777);
  }
  const std::string user = userName(uid);
  return fmt::format(
      "{} is owned by {}{}, and user {} may not write to it; as root, run: chown -R {}:{} {}", dir,
      owner, mode, user, user, groupName(gid), dir);
}

std::optional<std::string> UnwritableDirAdvice(const std::string& dir) {
  // Creating entries in a directory takes both write and search permission.
  if (!isDir(dir) || ::access(dir.c_str(), W_OK | X_OK) == 0) {
    return std::nullopt;
  }
  return UnwritableDirText(dir, ::geteuid(), ::getegid());
}

}  // namespace qz::fd
