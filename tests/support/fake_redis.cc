/*
 * Plays a small Redis server on loopback: one thread accepts connections and starts another for
 * each, which collects bytes in a buffer, takes whole commands off its front and answers them in
 * order. An INFO answer is copied from the shared state, then sent piece by piece with no lock
 * held, so tests can read counters or set a new answer meanwhile. One mutex guards the counters,
 * the answer, the stop flag and the list of open descriptors. One condition variable serves both
 * the waits between pieces and a test waiting for a count, so each waiter checks its own
 * condition. Stopping raises the flag and shuts the sockets before joining, because the threads
 * may be blocked in a read, a write or a pause.
 */
#include "support/fake_redis.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace qz::testing {
namespace {

// The commands a client sent are complete ones at the front of `buf`; each is taken off.
// Nothing while the next is not whole; an empty command for bytes that are not a command.
std::optional<std::vector<std::string>> takeCommand(std::string& buf) {
  const size_t eol = buf.find("\r\n");
  if (eol == std::string::npos) {
    return std::nullopt;
  }
  std::vector<std::string> args;
  if (buf[0] != '*') {  // an inline command: words on one line
    std::string_view line(buf.data(), eol);
    while (!line.empty()) {
      // `find` gives npos on the last word, so both `min` calls clamp to the line's end. A second
      // blank in a row gives `end` 0 and adds no word.
      const size_t end = std::min(line.find(' '), line.size());
      if (end > 0) {
        args.emplace_back(line.substr(0, end));
      }
      line.remove_prefix(std::min(end + 1, line.size()));
    }
    buf.erase(0, eol + 2);
    return args;
  }
  size_t count = 0;
  if (std::from_chars(buf.data() + 1, buf.data() + eol, count).ec != std::errc()) {
    return std::vector<std::string>{};
  }
  // For "*1\r\n$4\r\nPING\r\n", `at` starts at 4 and `lineEnd` is 6. The 4 bytes at 8 are the
  // argument, and `at` ends at 14, the length erased.
  size_t at = eol + 2;
  for (size_t i = 0; i < count; ++i) {
    const size_t lineEnd = buf.find("\r\n", at);
    // `buf` is still untouched here, so the next call parses again from the front with more bytes
    // in it.
    if (lineEnd == std::string::npos) {
      return std::nullopt;
    }
    size_t len = 0;
    if (buf[at] != '$' ||
        std::from_chars(buf.data() + at + 1, buf.data() + lineEnd, len).ec != std::errc()) {
      return std::vector<std::string>{};
    }
    if (buf.size() < lineEnd + 2 + len + 2) {
      return std::nullopt;
    }
    args.push_back(buf.substr(lineEnd + 2, len));
    at = lineEnd + 2 + len + 2;
  }
  buf.erase(0, at);
  return args;
}

std::string upper(std::string s) {
  for (char& c : s) {
    // The cast to unsigned char matters: `toupper` is undefined for the negative values a plain
    // char may hold.
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return s;
}

// Writes all of `bytes`; false when the client has gone.
bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE could end
    // the whole test process. `send` may take only part of the bytes, hence the loop.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Tells whether the client has closed its end (or reset the connection), without waiting.
bool peerGone(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) {
    return false;
  }
  if ((p.revents & (POLLHUP | POLLERR)) != 0) {
    return true;
  }
  char byte = 0;
  // A readable socket means data or end of stream. The peek tells them apart (0 is the end) and
  // leaves any waiting command for `serve` to read.
  const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// The report of a small 7.0 server, as a bulk string.
std::string smallInfo() {
  const std::string_view report =
      "# Server\r\nredis_version:7.0.0\r\nuptime_in_seconds:1\r\n\r\n"
      "# Clients\r\nconnected_clients:1\r\n";
  return "$" + std::to_string(report.size()) + "\r\n" + std::string(report) + "\r\n";
}

}  // namespace

FakeRedis::InfoReply FakeRedis::Announcing(uint64_t announced, size_t piece,
                                           std::chrono::milliseconds every) {
  return InfoReply{.head = "$" + std::to_string(announced) + "\r\n",
                   .piece = std::string(piece, 'x'),
                   .every = every};
}

FakeRedis::FakeRedis(int port)
    : listener_(std::make_unique<LoopbackListener>(port)), info_{.head = smallInfo()} {
  // The port is copied because `listener_` is gone after Stop, while Port() still has to answer.
  port_ = listener_->Port();
  // Started last, when every member the thread uses has been constructed.
  acceptor_ = std::thread([this] { acceptLoop(); });
}

FakeRedis::~FakeRedis() { Stop(); }

void FakeRedis::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) {
      return;
    }
    // Set under the mutex, so a thread in `pause` cannot check the flag and then miss the
    // notification.
    stopping_ = true;
    // Only `shutdown` here: the serving thread closes its own descriptor, so the number stays its
    // own until that thread has finished with it.
    for (const int fd : open_) {
      ::shutdown(fd, SHUT_RDWR);  // wakes a thread reading or writing it
    }
  }
  changed_.notify_all();
  listener_->Wake();
  // The acceptor uses `listener_`, so it has to end before the listener is destroyed.
  acceptor_.join();
  listener_.reset();  // the port is free again
  // No thread is added once the acceptor has ended.
  for (std::thread& t : servers_) {
    // Joined without `mu_`, which each serving thread takes on its way out.
    t.join();
  }
  servers_.clear();
}

void FakeRedis::SetInfo(InfoReply reply) {
  std::lock_guard<std::mutex> lock(mu_);
  info_ = std::move(reply);
}

size_t FakeRedis::Connections() {
  std::lock_guard<std::mutex> lock(mu_);
  return connections_;
}

size_t FakeRedis::InfoRequests() {
  std::lock_guard<std::mutex> lock(mu_);
  return infoRequests_;
}

size_t FakeRedis::ClosedDuringInfo() {
  std::lock_guard<std::mutex> lock(mu_);
  return closedDuringInfo_;
}

bool FakeRedis::AwaitClosedDuringInfo(size_t n, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mu_);
  // The count runs from construction, not from this call, so closings that have already happened
  // satisfy the wait at once.
  return changed_.wait_for(lock, limit, [&] { return closedDuringInfo_ >= n; });
}

bool FakeRedis::pause(std::chrono::milliseconds d) {
  std::unique_lock<std::mutex> lock(mu_);
  // The result is the negated condition: a full wait gives true. A notification about a closed
  // client does not shorten the wait, as only `stopping_` is tested.
  return !changed_.wait_for(lock, d, [&] { return stopping_; });
}

void FakeRedis::acceptLoop() {
  for (int fd; (fd = listener_->Accept()) >= 0;) {
    std::lock_guard<std::mutex> lock(mu_);
    ++connections_;
    // Listed before its thread starts, since `serve` erases the entry at its end and relies on
    // finding it.
    open_.push_back(fd);
    servers_.emplace_back([this, fd] { serve(fd); });
  }
}

void FakeRedis::serve(int fd) {
  std::string buf;
  char in[4096];
  bool open = true;
  while (open) {
    const ssize_t n = ::recv(fd, in, sizeof in, 0);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    buf.append(in, static_cast<size_t>(n));
    // One read may bring several commands, or part of one; the inner loop answers all the whole
    // ones before reading again.
    while (open) {
      std::optional<std::vector<std::string>> args = takeCommand(buf);
      if (!args) {
        break;
      }
      if (args->empty()) {
        open = false;  // not the protocol: hang up
        break;
      }
      const std::string command = upper((*args)[0]);
      if (command == "INFO") {
        open = answerInfo(fd);
      } else if (command == "PING") {
        open = writeAll(fd, "+PONG\r\n");
      } else if (command == "AUTH" || command == "CLIENT" || command == "SELECT") {
        open = writeAll(fd, "+OK\r\n");
      } else if (command == "QUIT") {
        writeAll(fd, "+OK\r\n");
        open = false;
      } else if (command == "CONFIG") {
        open = writeAll(fd, "*0\r\n");
      } else {
        open = writeAll(fd, "-ERR unknown command '" + (*args)[0] + "'\r\n");
      }
    }
  }
  // Held over both the erase and the close, so Stop cannot shut down a number that has been closed
  // and given to another file.
  std::lock_guard<std::mutex> lock(mu_);
  open_.erase(std::find(open_.begin(), open_.end(), fd));
  ::close(fd);
}

bool FakeRedis::answerInfo(int fd) {
  InfoReply reply;
  {
    std::lock_guard<std::mutex> lock(mu_);
    ++infoRequests_;
    // A copy, so SetInfo during a slow reply changes only later ones.
    reply = info_;
  }
  bool sent = writeAll(fd, reply.head);
  // With no piece the head is the whole reply, and the connection goes on to its next command.
  while (sent && !reply.piece.empty()) {
    if (!pause(reply.every)) {
      return false;  // stopping
    }
    // The check comes first because a write just after the client has closed can still succeed,
    // which would delay noticing it by a piece.
    sent = !peerGone(fd) && writeAll(fd, reply.piece);
  }
  if (!sent) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Stop's own `shutdown` also makes writes fail, and that must not count as the client
      // leaving.
      if (stopping_) {
        return false;
      }
      ++closedDuringInfo_;
    }
    changed_.notify_all();
  }
  return sent;
}

}  // namespace qz::testing
