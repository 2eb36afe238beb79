/*
 * Turns a Target into a connected Stream and supplies the stream for sockets without TLS.
 * DialStream picks the path: a Unix path goes to connectUnix, while a TCP or TLS address is split
 * by splitAddress and connected by connectTcp, and for TLS the connected socket then goes to
 * StartTls. One absolute deadline is handed to the connects and the handshake, so time spent on
 * one is gone for the next. The socket's ownership moves along the same path into the stream
 * returned, and an error keeps the kind it got where it arose.
 */
#include "core/redis/transport.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "core/fd/io.h"
#include "core/fd/unique_fd.h"
#include "core/localsock/localsock.h"
#include "core/loop/task.h"
#include "core/netaddr/resolve.h"
#include "core/redis/internal/tls_stream.h"

namespace qz::redis {
namespace {

using std::chrono::steady_clock;

// Keeps no bytes of its own, so the inherited Buffered, which answers false, is right for it.
class PlainStream : public Stream {
 public:
  // The socket must already be non-blocking, since Read and Write pass no flag for it: connectTcp
  // opens it that way and SocketStream sets it. On a blocking socket a Read with nothing waiting
  // would stall the whole loop.
  explicit PlainStream(fd::UniqueFd fd) : fd_(std::move(fd)) {}

  int Fd() const override { return fd_.Get(); }

  std::optional<Error> Quiet() override { return internal::QuietSocket(fd_.Get()); }

  Io Read(char* buf, size_t len) override {
    for (;;) {
      const ssize_t n = ::recv(fd_.Get(), buf, len, 0);
      if (n > 0) {
        return Io::Moved(static_cast<size_t>(n));
      }
      // Zero means the peer closed its side, provided len is above zero: a recv of no bytes also
      // returns 0 and would be taken for EOF.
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
      // The kernel may take fewer than len bytes; the count goes back as it is, and sending the
      // rest is up to the caller.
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

// Splits at the last colon, so an IPv6 host keeps its own: "[::1]:6379" and "::1:6379" both give
// host "::1" and port "6379".
Result<HostPort> splitAddress(std::string_view net, std::string_view address) {
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    return Fail(fmt::format("dial {} {}: missing port in address", net, address),
                ErrorKind::kNetwork);
  }
  HostPort out{std::string(address.substr(0, colon)), std::string(address.substr(colon + 1))};
  int number = 0;
  for (char ch : out.port) {
    // The range test comes before the next digit is added, so number stays at or below 655359 and
    // cannot overflow however long the port is. "70000" leaves the loop as 70000 and fails the
    // test below; "700000" is stopped here at its sixth digit.
    if (ch < '0' || ch > '9' || number > 65535) {
      number = -1;
      break;
    }
    number = number * 10 + (ch - '0');
  }
  // An empty port never enters the loop and leaves number at 0, so it needs its own test.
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

// Waits on the loop for a non-blocking connect to finish: 0, the connect's errno value, or
// kDeadlinePassed.
loop::Task<int> connected(loop::Loop& loop, int fd, Deadline deadline) {
  // Writable means only that the connect has ended, well or badly; SO_ERROR then tells which, with
  // 0 for success.
  if (!co_await loop::Writable(loop, fd, deadline)) {
    co_return kDeadlinePassed;
  }
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
    co_return errno;
  }
  co_return err;
}

Error connectError(std::string_view net, std::string_view address, int err) {
  // Tested first because -1 is no errno value and must not reach Reason.
  if (err == kDeadlinePassed) {
    return Error(fmt::format("dial {} {}: i/o timeout", net, address), ErrorKind::kTimeout);
  }
  return Error(fmt::format("dial {} {}: connect: {}", net, address, internal::Reason(err)),
               err == ECONNREFUSED ? ErrorKind::kNetworkRefused : ErrorKind::kNetwork);
}

// Resolves the host on the blocking pool and connects to its addresses in turn on the loop,
// until one answers or the deadline passes. The socket is non-blocking.
loop::Task<Result<fd::UniqueFd>> connectTcp(loop::Loop& loop, loop::BlockingPool& blocking,
                                            std::string net, std::string address, HostPort hp,
                                            Deadline deadline) {
  netaddr::Query query{.host = hp.host,
                       .service = hp.port,
                       .socktype = SOCK_STREAM,
                       .flags = netaddr::kNumericService};
  loop::Task<netaddr::LookupResult> lookUp = netaddr::Resolve(loop, blocking, std::move(query));
  const netaddr::LookupResult found = co_await std::move(lookUp);
  if (!found) {
    co_return Fail(fmt::format("dial {}: lookup {}: {}", net, hp.host, found.error().reason),
                   ErrorKind::kNetworkDNS);
  }
  // Holds the latest failure only: if the first address refuses and the second is unreachable, the
  // caller sees the second, with kind kNetwork.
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
      // An interrupted connect carries on in the kernel, so EINTR is waited out like EINPROGRESS;
      // calling connect again could fail with EALREADY.
      if (err == EINPROGRESS || err == EINTR) {
        err = co_await connected(loop, sock.Get(), deadline);
      }
    }
    if (err == 0) {
      const int on = 1;
      // Commands are small and answered one at a time: no delay for coalescing.
      (void)::setsockopt(sock.Get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      co_return std::move(sock);
    }
    last = connectError(net, address, err);
    // The addresses share one deadline, so none is left for those that remain.
    if (err == kDeadlinePassed) {
      break;
    }
  }
  // Reached without an error only when the look-up succeeded with an empty list.
  if (!last) {
    last = Error(fmt::format("dial {} {}: no address", net, address), ErrorKind::kNetwork);
  }
  co_return Fail(*last);
}

// Connects to a Unix socket without blocking the loop: a server whose backlog is full is tried
// again after a pause on the loop, until the deadline. The socket is non-blocking.
loop::Task<Result<fd::UniqueFd>> connectUnix(loop::Loop& loop, std::string path,
                                             Deadline deadline) {
  auto addr = localsock::Address(path);
  if (!addr) {
    co_return Fail("dial unix: " + addr.error().Message(), ErrorKind::kNetwork);
  }
  for (;;) {
    auto sock = localsock::DialNow(*addr);
    if (sock) {
      co_return std::move(*sock);
    }
    const int err = sock.error().err;
    // On a Unix socket, EAGAIN from connect means a full backlog. From any other step it is
    // reported below as an ordinary error.
    if (sock.error().op == "connect" && err == EAGAIN) {
      const auto now = steady_clock::now();
      // The pause is cut at the deadline, which leaves room for one last try: with 3 ms left and a
      // longer pause, it sleeps 3 ms, dials again, and gives the timeout only if that also finds
      // the backlog full.
      if (now < deadline) {
        co_await loop::SleepUntil(loop,
                                  std::min<Deadline>(now + localsock::kFullBacklogPause, deadline));
        continue;
      }
      co_return Fail(fmt::format("dial unix {}: i/o timeout", path), ErrorKind::kTimeout);
    }
    struct stat st {};
    // A path that is not a socket is refused just as a socket nobody listens on is. The stat tells
    // them apart, so that kNetworkRefused is not given for a wrong path.
    if (err == ECONNREFUSED && ::stat(path.c_str(), &st) == 0 && !S_ISSOCK(st.st_mode)) {
      co_return Fail(fmt::format("dial unix {}: not a socket", path), ErrorKind::kNetwork);
    }
    co_return Fail(
        fmt::format("dial unix {}: {}: {}", path, sock.error().op, internal::Reason(err)),
        err == ECONNREFUSED ? ErrorKind::kNetworkRefused : ErrorKind::kNetwork);
  }
}

}  // namespace

namespace internal {

// Lower-cases the system's text to fit after a colon: "Connection refused" becomes "connection
// refused". The cast to unsigned char is needed because tolower is undefined for negative values
// other than EOF.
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
    // MSG_PEEK leaves the byte in the socket, and MSG_DONTWAIT keeps the call from waiting
    // whatever mode the descriptor is in. Having nothing to read, EAGAIN, is the one good outcome.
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

// The target is taken by value so that it lives in the coroutine across its waits; loop and
// blocking are references and must outlive the task.
loop::Task<Result<std::unique_ptr<Stream>>> DialStream(loop::Loop& loop,
                                                       loop::BlockingPool& blocking, Target target,
                                                       Deadline deadline) {
  if (target.kind == Target::Kind::kUnix) {
    auto sock = co_await connectUnix(loop, target.address, deadline);
    if (!sock) {
      co_return Fail(sock.error());
    }
    co_return std::make_unique<PlainStream>(std::move(*sock));
  }
  const std::string net(Network(target));
  auto hp = splitAddress(net, target.address);
  if (!hp) {
    co_return Fail(hp.error());
  }
  // Checked before any network work, because StartTls uses the configuration without testing it
  // for null.
  if (target.kind == Target::Kind::kTls && !target.tls) {
    co_return Fail(fmt::format("dial tls {}: no TLS configuration", target.address),
                   ErrorKind::kNetwork);
  }
  // Copied before hp is moved away. StartTls falls back on it as the name to verify, and needs it
  // without brackets: "::1" is recognised as an address, "[::1]" would be treated as a host name.
  std::string host = hp->host;
  auto sock = co_await connectTcp(loop, blocking, net, target.address, std::move(*hp), deadline);
  if (!sock) {
    co_return Fail(sock.error());
  }
  if (target.kind == Target::Kind::kTcp) {
    co_return std::make_unique<PlainStream>(std::move(*sock));
  }
  auto tls =
      co_await internal::StartTls(loop, std::move(*sock), target.tls, std::move(host), deadline);
  if (!tls) {
    // Puts the dial prefix on the handshake's reason but keeps its kind, so a handshake that runs
    // out of time is still kTimeout.
    co_return Fail(fmt::format("dial tls {}: {}", target.address, tls.error().Message()),
                   tls.error().Kind());
  }
  co_return std::move(*tls);
}

std::unique_ptr<Stream> SocketStream(fd::UniqueFd sock) {
  const int flags = ::fcntl(sock.Get(), F_GETFL);
  // The flags already set are kept. When they cannot be read they are left alone, since -1
  // combined with O_NONBLOCK would ask for every flag.
  if (flags >= 0) {
    (void)::fcntl(sock.Get(), F_SETFL, flags | O_NONBLOCK);
  }
  return std::make_unique<PlainStream>(std::move(sock));
}

}  // namespace qz::redis
