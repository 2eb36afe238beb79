#include "core/uuid/rand.h"

#include <sys/random.h>

#include <cerrno>
#include <vector>

namespace qz::uuid {

namespace {

// fillRandom fills buf from getrandom, which blocks only until the kernel's pool has been
// seeded once after boot. A call may deliver fewer bytes than asked (large requests, signals).
void fillRandom(std::vector<unsigned char>& buf) {
  std::size_t done = 0;
  while (done < buf.size()) {
    const ssize_t n = getrandom(buf.data() + done, buf.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return;
    }
    if (n == 0) {
      return;  // never seen in practice; stop rather than spin
    }
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

std::string Rand(std::size_t bytes) {
  std::vector<unsigned char> buf(bytes, 0);
  fillRandom(buf);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * bytes);
  for (const unsigned char b : buf) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0f]);
  }
  return out;
}

}  // namespace qz::uuid
