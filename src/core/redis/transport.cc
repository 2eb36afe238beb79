#include "core/redis/transport.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <utility>

#include <fmt/format.h>

#include "core/fd/io.h"
#include "core/fd/unique_fd.h"
#include "core/localsock/localsock.h"
#include "core/netaddr/resolve.h"
#include "core/redis/internal/tls_stream.h"

namespace qz::redis {
namespace {

using std::chrono::steady_clock;

// Waits until `fd` is ready for `events`; false when the deadline passed first. A descriptor in
// error counts as ready: the next call on it reports the error.
bool pollOne(int fd, short events, Deadline deadline) {
  for (;;) {
    const auto now = steady_clock::now();
    if (now >= deadline) {
      return false;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    pollfd p{.fd = fd, .events = events, .revents = 0};
    const int rc = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
    if (rc > 0 || (rc < 0 && errno != EINTR)) {
      return true;
    }
  }
}

class PlainStream : public Stream {
 public:
  explicit PlainStream(fd::UniqueFd fd) : fd_(std::move(fd)) {}

  int Fd() const override { return fd_.Get(); }

  std::optional<Error> Quiet() override { return internal::QuietSocket(fd_.Get()); }

  Io Read(char* buf, size_t len) override {
    for (;;) {
      const ssize_t n = ::recv(fd_.Get(), buf, len, 0);
      if (n > 0) {
        return Io::Moved(static_cast<size_t>(n));
      }
      if (n == 0) {
        return Io::Broken(Error("EOF", ErrorKind::kNetwork));
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        return Io::Wait(Want::kReadable);
      }
      if (errno != EINTR) {
        return Io::Broken(Error(internal::Reason(errno), ErrorKind::kNetwork));
      }
    }
  }

  Io Write(const char* buf, size_t len) override {
    for (;;) {
      // MSG_NOSIGNAL: a peer that has gone is an error, not a SIGPIPE.
      const ssize_t n = ::send(fd_.Get(), buf, len, MSG_NOSIGNAL);
      if (n >= 0) {
        return Io::Moved(static_cast<size_t>(n));
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        return Io::Wait(Want::kWritable);
      }
      if (errno != EINTR) {
        return Io::Broken(Error(internal::Reason(errno), ErrorKind::kNetwork));
      }
    }
  }

 private:
  fd::UniqueFd fd_;
};

struct HostPort {
  std::string host;  // without brackets
  std::string port;
};

Result<HostPort> splitAddress(std::string_view net, std::string_view address) {
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    return Fail(fmt::format("dial {} {}: missing port in address", net, address),
                ErrorKind::kNetwork);
  }
  HostPort out{std::string(address.substr(0, colon)), std::string(address.substr(colon + 1))};
  int number = 0;
  for (char ch : out.port) {
    if (ch < '0' || ch > '9' || number > 65535) {
      number = -1;
      break;
    }
    number = number * 10 + (ch - '0');
  }
  if (out.port.empty() || number < 0 || number > 65535) {
    return Fail(fmt::format("dial {}: address {}: invalid port", net, address),
                ErrorKind::kNetwork);
  }
  if (out.host.size() >= 2 && out.host.front() == '[' && out.host.back() == ']') {
    out.host = out.host.substr(1, out.host.size() - 2);
  }
  return out;
}

// The deadline passed while connecting (not an errno value).
constexpr int kDeadlinePassed = -1;

// Waits for a non-blocking connect to finish: 0, the connect's errno value, or kDeadlinePassed.
int waitConnected(int fd, Deadline deadline) {
  if (!pollOne(fd, POLLOUT, deadline)) {
    return kDeadlinePassed;
  }
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
    return errno;
  }
  return err;
}

Error connectError(std::string_view net, std::string_view address, int err) {
  if (err == kDeadlinePassed) {
    return Error(fmt::format("dial {} {}: i/o timeout", net, address), ErrorKind::kTimeout);
  }
  return Error(fmt::format("dial {} {}: connect: {}", net, address, internal::Reason(err)),
               err == ECONNREFUSED ? ErrorKind::kNetworkRefused : ErrorKind::kNetwork);
}

// Resolves the host and connects to its addresses in turn, until one answers or the deadline
// passes. The socket is non-blocking.
Result<fd::UniqueFd> connectTcp(std::string_view net, std::string_view address,
                                const HostPort& hp, Deadline deadline) {
  const auto found = netaddr::Lookup({.host = hp.host,
                                      .service = hp.port,
                                      .socktype = SOCK_STREAM,
                                      .flags = netaddr::kNumericService});
  if (!found) {
    return Fail(fmt::format("dial {}: lookup {}: {}", net, hp.host, found.error().reason),
                ErrorKind::kNetworkDNS);
  }
  std::optional<Error> last;
  for (const netaddr::Address& addr : *found) {
    fd::UniqueFd sock(
        ::socket(addr.family, addr.socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, addr.protocol));
    if (!sock) {
      last = Error(fmt::format("dial {} {}: socket: {}", net, address, internal::Reason(errno)),
                   ErrorKind::kNetwork);
      continue;
    }
    int err = 0;
    if (::connect(sock.Get(), addr.Sockaddr(), addr.len) != 0) {
      err = errno;
      if (err == EINPROGRESS || err == EINTR) {
        err = waitConnected(sock.Get(), deadline);
      }
    }
    if (err == 0) {
      const int on = 1;
      // Commands are small and answered one at a time: no delay for coalescing.
      (void)::setsockopt(sock.Get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      return sock;
    }
    last = connectError(net, address, err);
    if (err == kDeadlinePassed) {
      break;
    }
  }
  if (!last) {
    last = Error(fmt::format("dial {} {}: no address", net, address), ErrorKind::kNetwork);
  }
  return Fail(*last);
}

Result<fd::UniqueFd> connectUnix(const std::string& path, Deadline deadline) {
  auto addr = localsock::Address(path);
  if (!addr) {
    return Fail("dial unix: " + addr.error().Message(), ErrorKind::kNetwork);
  }
  auto sock = localsock::Dial(*addr, deadline);
  if (!sock) {
    const int err = sock.error().err;
    if (sock.error().op == "connect" && err == EAGAIN) {
      return Fail(fmt::format("dial unix {}: i/o timeout", path), ErrorKind::kTimeout);
    }
    struct stat st {};
    if (err == ECONNREFUSED && ::stat(path.c_str(), &st) == 0 && !S_ISSOCK(st.st_mode)) {
      return Fail(fmt::format("dial unix {}: not a socket", path), ErrorKind::kNetwork);
    }
    return Fail(fmt::format("dial unix {}: {}: {}", path, sock.error().op, internal::Reason(err)),
                err == ECONNREFUSED ? ErrorKind::kNetworkRefused : ErrorKind::kNetwork);
  }
  const int flags = ::fcntl(sock->Get(), F_GETFL);
  if (flags < 0 || ::fcntl(sock->Get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return Fail(fmt::format("dial unix {}: fcntl: {}", path, internal::Reason(errno)),
                ErrorKind::kNetwork);
  }
  return std::move(*sock);
}

}  // namespace

namespace internal {

std::string Reason(int err) {
  std::string s = fd::ErrnoText(err);
  for (char& ch : s) {
    ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  }
  return s;
}

std::optional<Error> QuietSocket(int fd) {
  for (;;) {
    char byte = 0;
    const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) {
      return Error("EOF", ErrorKind::kNetwork);
    }
    if (n > 0) {
      return Error("unexpected bytes from the server", ErrorKind::kNetwork);
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return std::nullopt;
    }
    if (errno != EINTR) {
      return Error(internal::Reason(errno), ErrorKind::kNetwork);
    }
  }
}

}  // namespace internal

std::string_view Network(const Target& target) {
  switch (target.kind) {
    case Target::Kind::kUnix:
      return "unix";
    case Target::Kind::kTls:
      return "tls";
    case Target::Kind::kTcp:
      break;
  }
  return "tcp";
}

std::string Describe(const Target& target) {
  switch (target.kind) {
    case Target::Kind::kUnix:
      return "unix:" + target.address;
    case Target::Kind::kTls:
      return "tls://" + target.address;
    case Target::Kind::kTcp:
      break;
  }
  return target.address;
}

Result<std::unique_ptr<Stream>> DialStream(const Target& target, Deadline deadline) {
  if (target.kind == Target::Kind::kUnix) {
    auto sock = connectUnix(target.address, deadline);
    if (!sock) {
      return Fail(sock.error());
    }
    return std::make_unique<PlainStream>(std::move(*sock));
  }
  const std::string_view net = Network(target);
  auto hp = splitAddress(net, target.address);
  if (!hp) {
    return Fail(hp.error());
  }
  if (target.kind == Target::Kind::kTls && !target.tls) {
    return Fail(fmt::format("dial tls {}: no TLS configuration", target.address),
                ErrorKind::kNetwork);
  }
  auto sock = connectTcp(net, target.address, *hp, deadline);
  if (!sock) {
    return Fail(sock.error());
  }
  if (target.kind == Target::Kind::kTcp) {
    return std::make_unique<PlainStream>(std::move(*sock));
  }
  auto tls = internal::StartTls(std::move(*sock), *target.tls, hp->host, deadline);
  if (!tls) {
    return Fail(fmt::format("dial tls {}: {}", target.address, tls.error().Message()),
                tls.error().Kind());
  }
  return tls;
}

std::unique_ptr<Stream> SocketStream(fd::UniqueFd sock) {
  const int flags = ::fcntl(sock.Get(), F_GETFL);
  if (flags >= 0) {
    (void)::fcntl(sock.Get(), F_SETFL, flags | O_NONBLOCK);
  }
  return std::make_unique<PlainStream>(std::move(sock));
}

bool WaitFor(const Stream& stream, Want want, Deadline deadline) {
  if (want == Want::kNothing) {
    return true;
  }
  return pollOne(stream.Fd(), want == Want::kReadable ? POLLIN : POLLOUT, deadline);
}

}  // namespace qz::redis
