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

}  // namespace qz::fd
