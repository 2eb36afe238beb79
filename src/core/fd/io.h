#pragma once

// The one translation of the C library's error channel (errno) into text, the one form of a
// failed call's message, the one loop that writes a whole buffer to a descriptor, and the one
// that reads a bounded file whole. Every package that makes system calls reports their
// failures through these, so that a failure reads the same wherever it happens. The calls
// themselves are in sys.h.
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

// ErrorText is the one text of a failed call: "OP PATH: REASON", the operation, what it was
// done to, and ErrnoText(err) ("open /run/qz/lock: Permission denied"); without a path it is
// "OP: REASON" ("accept: Too many open files"). The path is taken as it stands: a caller
// that shows it quoted, or names two ("rename FROM TO"), passes it so.
std::string ErrorText(std::string_view op, std::string_view path, int err);

// WriteAll writes all of data to fd, going on after short writes and interrupted calls.
// Returns the number of bytes written (data.size()), or the errno value of the write that
// failed; the bytes before it may have been written. It does not touch SIGPIPE: a caller
// writing to a pipe or socket decides how a closed peer is reported.
std::expected<size_t, int> WriteAll(int fd, std::string_view data);

// ReadUpTo reads fd to its end, but never more than max + 1 bytes, going on after short reads
// and interrupted calls: a result longer than max says that the file is larger than the
// caller takes, without reading the rest. The error is the errno value of the read that
// failed.
std::expected<std::string, int> ReadUpTo(int fd, size_t max);

}  // namespace qz::fd
