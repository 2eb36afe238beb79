#pragma once

// The one translation of the C library's error channel (errno) into text, and the one loop
// that writes a whole buffer to a descriptor. Every package that makes system calls reports
// their failures through these, so that a failure reads the same wherever it happens.
//
// Plain functions; safe to call from any task.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace qz::fd {

// ErrnoText is the system's text for an errno value ("No such file or directory"), as
// strerror gives it, without strerror's shared buffer.
std::string ErrnoText(int err);

// WriteAll writes all of data to fd, going on after short writes and interrupted calls.
// Returns the number of bytes written (data.size()), or the errno value of the write that
// failed; the bytes before it may have been written. It does not touch SIGPIPE: a caller
// writing to a pipe or socket decides how a closed peer is reported.
std::expected<size_t, int> WriteAll(int fd, std::string_view data);

}  // namespace qz::fd
