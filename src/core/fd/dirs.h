#pragma once

// Directory helpers for the files and sockets the agents place under their run directories.

#include <string>

#include "core/error/error.h"

namespace qz::fd {

// DirOf is the directory part of a path: "." when it has none, "/" for a file at the root;
// trailing slashes of the directory part are dropped.
std::string DirOf(const std::string& path);

// MkdirAll creates the directory and its missing parents, each new one with mode 0755
// whatever the umask; an existing directory is fine, any other file in the way is an error
// ("mkdir DIR: not a directory").
Result<void> MkdirAll(const std::string& dir);

}  // namespace qz::fd
