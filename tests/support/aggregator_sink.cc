/*
 * Gives tests a UDP socket and a Unix stream socket that record the bytes a client writes. UdpSink
 * reads on the caller's thread. UnixSink runs serve() on its own thread, which accepts and reads,
 * appends under mu_ and signals grew_, where the WaitFor calls sleep. Release, Pause, Resume and
 * the destructor steer that thread through flags it looks at between polls of at most 20 ms.
 */
#include "support/aggregator_sink.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace qz::testing {

UdpSink::UdpSink(int port) {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  socklen_t len = sizeof addr;
  // With port 0 the kernel picks a free port at bind, so getsockname must read the real one back
  // for Address().
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("udp sink: bind failed");
  }
  port_ = ntohs(addr.sin_port);
}

UdpSink::~UdpSink() { ::close(fd_); }

std::optional<std::string> UdpSink::Receive(std::chrono::milliseconds timeout) {
  pollfd p{fd_, POLLIN, 0};
  // A timeout of 0 only checks what is already queued; a poll error gives nullopt, just as a
  // time-out does.
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) {
    return std::nullopt;
  }
  // Larger than the biggest IPv4 UDP payload (65507 bytes), so no datagram is cut short. An empty
  // datagram comes back as an empty string, not as nullopt.
  std::vector<char> buf(65536);
  const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
  if (n < 0) {
    return std::nullopt;
  }
  return std::string(buf.data(), static_cast<size_t>(n));
}

UnixSink::UnixSink(std::string path, Mode mode) : path_(std::move(path)) {
  ::unlink(path_.c_str());
  listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
  if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_, mode == Mode::kHeld ? 0 : 8) != 0) {
    throw std::runtime_error("unix sink: listen failed on " + path_);
  }
  if (mode == Mode::kHeld) {
    // Connections of its own until the backlog is full: a non-blocking connect then fails
    // with EAGAIN, and a client's blocking one waits.
    for (;;) {
      const int plug = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (plug < 0) {
        throw std::runtime_error("unix sink: socket failed");
      }
      if (::connect(plug, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(plug);
        if (errno != EAGAIN || plugs_.empty()) {
          throw std::runtime_error("unix sink: cannot fill the backlog of " + path_);
        }
        break;
      }
      plugs_.push_back(plug);
    }
    // Set before the thread starts, so mu_ is not needed here.
    plugsToAccept_ = plugs_.size();
  } else {
    // A serving sink counts as released from the start: serve() polls the listener at once and
    // Release() does nothing.
    released_.Close();
  }
  thread_ = std::thread([this] { serve(); });
}

UnixSink::~UnixSink() {
  // The thread must be joined before the descriptors it polls are closed. After a Release, plugs_
  // is empty, so nothing is closed twice.
  stop_.Close();
  thread_.join();
  for (const int plug : plugs_) {
    ::close(plug);
  }
  ::close(listenFd_);
  ::unlink(path_.c_str());
}

// Leaves plugs_ to the caller's side: serve() goes by plugsToAccept_ instead, so the vector needs
// no lock.
void UnixSink::Release() {
  if (released_.Closed()) {
    return;
  }
  // Closed on this side, the sink's own connections end as soon as they are taken.
  for (const int plug : plugs_) {
    ::close(plug);
  }
  plugs_.clear();
  released_.Close();
}

void UnixSink::serve() {
  // Entry 0 is the listener and connections start at 1. fds and streamOf run in parallel, so an
  // entry is added to or erased from both together.
  std::vector<pollfd> fds{{listenFd_, POLLIN, 0}};
  std::vector<size_t> streamOf{0};  // per entry of fds: the index of its stream
  std::vector<char> buf(65536);
  while (!stop_.Closed()) {
    // A held sink does not look at its backlog; a paused one looks at nothing else.
    fds[0].events = released_.Closed() ? POLLIN : 0;
    // Read once per round: if the flag changed between the poll and the loop, revents left from an
    // earlier round could lead to a recv that blocks.
    const bool paused = paused_.load();
    if (::poll(fds.data(), paused ? 1 : fds.size(), 20) <= 0) {
      continue;
    }
    for (size_t i = 1; !paused && i < fds.size();) {
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
        ++i;
        continue;
      }
      const ssize_t n = ::recv(fds[i].fd, buf.data(), buf.size(), 0);
      if (n <= 0) {
        ::close(fds[i].fd);
        // The next entry moves into slot i, so i is not advanced.
        fds.erase(fds.begin() + static_cast<std::ptrdiff_t>(i));
        streamOf.erase(streamOf.begin() + static_cast<std::ptrdiff_t>(i));
        {
          std::lock_guard<std::mutex> lock(mu_);
          ++ended_;
        }
        grew_.notify_all();
        continue;
      }
      {
        std::lock_guard<std::mutex> lock(mu_);
        bytes_.append(buf.data(), static_cast<size_t>(n));
        // Positions in fds shift, stream numbers do not: with streams 0, 1 and 2 open, the end of
        // 0 moves stream 1 to fds[1], and streamOf[1] still says 1.
        streams_[streamOf[i]].append(buf.data(), static_cast<size_t>(n));
      }
      grew_.notify_all();
      ++i;
    }
    // Accepting comes after the reads, so a new connection is first read after the next poll. It
    // goes on while paused.
    if ((fds[0].revents & POLLIN) != 0) {
      const int c = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) {
        // The backlog is taken in order: the held sink's own connections come first.
        bool plug = false;
        size_t stream = 0;
        {
          std::lock_guard<std::mutex> lock(mu_);
          plug = plugsToAccept_ > 0;
          if (plug) {
            --plugsToAccept_;
          } else {
            ++connections_;
            stream = streams_.size();
            streams_.emplace_back();
          }
        }
        if (plug) {
          ::close(c);
        } else {
          fds.push_back({c, POLLIN, 0});
          streamOf.push_back(stream);
        }
      }
    }
  }
  for (size_t i = 1; i < fds.size(); ++i) {
    ::close(fds[i].fd);
  }
}

std::string UnixSink::WaitForBytes(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  // Returns at once if the bytes are already there; after a time-out the result may be shorter
  // than n.
  grew_.wait_for(lock, timeout, [&] { return bytes_.size() >= n; });
  return bytes_;
}

std::string UnixSink::WaitForEnd(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  // Without the check on connections_, 0 == 0 would end the wait before a client had connected.
  grew_.wait_for(lock, timeout, [&] { return connections_ > 0 && ended_ == connections_; });
  return bytes_;
}

std::vector<std::string> UnixSink::Streams() {
  std::lock_guard<std::mutex> lock(mu_);
  return streams_;
}

// Takes effect from the next round; bytes not yet read stay in the socket's buffer until Resume.
void UnixSink::Pause() { paused_.store(true); }

void UnixSink::Resume() { paused_.store(false); }

int UnixSink::Connections() {
  std::lock_guard<std::mutex> lock(mu_);
  return connections_;
}

}  // namespace qz::testing
