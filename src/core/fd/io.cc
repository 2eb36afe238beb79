/*
 * Turns errno values into message text and moves buffers through a descriptor. Both loops count
 * the bytes done so that the next call resumes there; EINTR leaves the count unchanged, and
 * another error ends the loop.
 */
#include "core/fd/io.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qz::fd {

std::string ErrnoText(int err) {
  char buf[256];
  // The GNU strerror_r returns a pointer to the text, which need not be `buf`.
  return std::string(strerror_r(err, buf, sizeof buf));
}

std::string ErrorText(std::string_view op, std::string_view path, int err) {
  std::string text(op);
  if (!path.empty()) {
    text += ' ';
    text += path;
  }
  text += ": ";
  text += ErrnoText(err);
  return text;
}

std::expected<size_t, int> WriteAll(int fd, std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::unexpected(errno);
    }
    done += static_cast<size_t>(n);
  }
  return done;
}

std::expected<std::string, int> ReadUpTo(int fd, size_t max) {
  // The one byte beyond max is what reveals a larger file: with max 4, a 9-byte file gives 5
  // bytes.
  std::string content(max + 1, '\0');
  size_t got = 0;
  while (got < content.size()) {
    const ssize_t n = ::read(fd, content.data() + got, content.size() - got);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::unexpected(errno);
    }
    if (n == 0) {
      break;
    }
    got += static_cast<size_t>(n);
  }
  // Drops the zero fill that no read replaced.
  content.resize(got);
  return content;
}

}  // namespace qz::fd
