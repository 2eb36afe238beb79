#pragma once

// A listening TCP socket on 127.0.0.1 for the tests' raw fake servers, with a wake pipe that
// ends their waits when they stop.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>
#include <string>

namespace qz::testing {

class LoopbackListener {
 public:
  // Listens on the port (0: a free one); throws std::runtime_error when it cannot.
  explicit LoopbackListener(int port = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0 || ::pipe2(wake_, O_CLOEXEC) != 0) {
      close();
      throw std::runtime_error("loopback listener: socket failed");
    }
    const int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      close();
      throw std::runtime_error("loopback listener: cannot listen on port " + std::to_string(port));
    }
    port_ = ntohs(addr.sin_port);
  }
  ~LoopbackListener() { close(); }
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  int Port() const { return port_; }

  // Accept waits for the next connection and gives its descriptor (blocking, close-on-exec),
  // or -1 once Wake has been called.
  int Accept() {
    for (;;) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        continue;
      }
      if (fds[1].revents != 0) {
        return -1;
      }
      const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn >= 0) {
        return conn;
      }
    }
  }

  // Wake ends every Accept, the one under way and all later ones; safe from any thread.
  void Wake() {
    const char byte = 0;
    (void)!::write(wake_[1], &byte, 1);
  }

  // WakeFd becomes readable once Wake has been called, for a server's own waits.
  int WakeFd() const { return wake_[0]; }

 private:
  void close() {
    for (int* fd : {&fd_, &wake_[0], &wake_[1]}) {
      if (*fd >= 0) {
        ::close(*fd);
        *fd = -1;
      }
    }
  }

  int fd_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
};

}  // namespace qz::testing
