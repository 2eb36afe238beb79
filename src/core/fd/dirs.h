#pragma once

// Directory helpers for the files and sockets the agents place under their run and lock
// directories.

#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>

namespace qz::fd {

// DirOf is the directory part of a path: "." when it has none, "/" for a file at the root;
// trailing slashes of the directory part are dropped.
std::string DirOf(const std::string& path);

// What the process's umask does to the directories MkdirAll makes.
enum class Umask {
  kNarrows,  // they get mode less the umask's bits, as mkdir(2) gives them: never more
  kIgnored,  // they get exactly mode, whatever the umask
};

// Why MkdirAll stopped: the directory it could not make, or the file that is in the way of
// one, and the errno value (ENOTDIR for a file in the way, EINVAL for an empty path).
struct MkdirError {
  std::string path;
  int err = 0;

  // "mkdir PATH: REASON"; a file in the way reads "mkdir PATH: not a directory".
  std::string Message() const;
};

// MkdirAll creates the directory and its missing parents, each new one with `mode` as
// `umask` says. Directories that exist already are fine and keep their mode, also when mkdir
// reports another error for them (a read-only file system, a parent that is not writable);
// any other file in the way is an error.
std::expected<void, MkdirError> MkdirAll(const std::string& dir, mode_t mode, Umask umask);

// UnwritableDirText says who owns the directory and what lets the user `uid` (group `gid`)
// write to it: "DIR is owned by OWNER:GROUP with mode 0755, and user USER may not write to it;
// as root, run: chown -R USER:GROUP DIR". Names are looked up, numbers stand for unknown ones.
std::string UnwritableDirText(const std::string& dir, uid_t uid, gid_t gid);

// UnwritableDirAdvice is UnwritableDirText for this process's user and group when the process
// may not create files in the directory, for the error that failed to: nullopt when it may, or
// when there is no such directory.
std::optional<std::string> UnwritableDirAdvice(const std::string& dir);

}  // namespace qz::fd
