#include "core/aggregator/client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include <fmt/format.h>

#include "core/fd/io.h"
#include "core/fd/unique_fd.h"
#include "core/localsock/localsock.h"
#include "core/loop/pool.h"
#include "core/loop/task.h"
#include "core/netaddr/resolve.h"
#include "core/sync/mutex.h"

namespace qz::aggregator {
namespace {

// Closes the descriptor, if any; returns the close error.
std::optional<Error> closeFd(fd::UniqueFd& fd) {
  if (fd.Close() != 0) {
    return Error(fd::ErrnoText(errno));
  }
  return std::nullopt;
}

struct DummyPayload {
  sync::Mutex mu;
  std::string bytes QZ_GUARDED_BY(mu);
};

// Built on first use and kept until the program ends, so the bytes can still be read after the
// client that wrote them is gone.
DummyPayload& dummyPayload() {
  static DummyPayload p;
  return p;
}

class DummyClient : public Client {
 public:
  std::optional<Error> Close() override { return std::nullopt; }
  bool IsPacketOriented() const override { return true; }
  void Reset() override {}
  Result<size_t> Write(std::string_view bytes) override {
    DummyPayload& p = dummyPayload();
    sync::MutexLock lock(p.mu);
    p.bytes.append(bytes);
    // Keeps writes apart in the buffer: "a" is stored as "a\n", "a\n" stays as it is, and an empty
    // write adds a lone line feed.
    if (bytes.empty() || bytes.back() != '\n') {
      p.bytes.push_back('\n');
    }
    // The added line feed is not counted, so a caller comparing the count with the packet's size
    // sees a full write.
    return bytes.size();
  }
};

class UdpClient : public Client {
 public:
  UdpClient(fd::UniqueFd fd, const netaddr::Address& dst)
      : fd_(std::move(fd)), dst_(dst.storage), dstLen_(dst.len) {}

  std::optional<Error> Close() override { return closeFd(fd_); }
  bool IsPacketOriented() const override { return true; }
  void Reset() override {}
  Result<size_t> Write(std::string_view bytes) override {
    const ssize_t n = ::sendto(fd_.Get(), bytes.data(), bytes.size(), MSG_NOSIGNAL,
                               reinterpret_cast<const sockaddr*>(&dst_), dstLen_);
    if (n < 0) {
      return failed();
    }
    return static_cast<size_t>(n);
  }

  // One sendmmsg for the whole batch. It stops at the first datagram the kernel refuses: that
  // one gets the error of a sendmmsg that starts with it, and the rest go on after it.
  void WriteAll(std::span<const std::string> packets,
                std::vector<Result<size_t>>& results) override {
    results.clear();
    // Both vectors get their final size before any address is taken: each header points into
    // iovs_, and a later resize could move the elements.
    iovs_.resize(packets.size());
    msgs_.resize(packets.size());
    for (size_t i = 0; i < packets.size(); ++i) {
      iovs_[i] = iovec{.iov_base = const_cast<char*>(packets[i].data()),
                       .iov_len = packets[i].size()};
      // Headers are reused between batches, so the old lengths and flags are cleared first.
      msgs_[i] = mmsghdr{};
      msgs_[i].msg_hdr.msg_name = &dst_;
      msgs_[i].msg_hdr.msg_namelen = dstLen_;
      msgs_[i].msg_hdr.msg_iov = &iovs_[i];
      msgs_[i].msg_hdr.msg_iovlen = 1;
    }
    size_t next = 0;
    while (next < packets.size()) {
      // The kernel takes at most UIO_MAXIOV messages per call, 1024 on Linux, so 2500 packets need
      // at least three calls.
      const auto batch = static_cast<unsigned>(std::min<size_t>(packets.size() - next, UIO_MAXIOV));
      const int n = ::sendmmsg(fd_.Get(), &msgs_[next], batch, MSG_NOSIGNAL);
      // With three packets and the second refused, the first call returns 1, the second fails and
      // records the error for packet 1, and the third sends packet 2. Stepping past the refused
      // packet keeps the loop moving and gives one result per packet, in order.
      if (n <= 0) {
        results.push_back(failed());
        ++next;
        continue;
      }
      for (int i = 0; i < n; ++i, ++next) {
        results.push_back(static_cast<size_t>(msgs_[next].msg_len));
      }
    }
  }

 private:
  // Reads errno, so it must be called straight after the failed send.
  static Result<size_t> failed() {
    return Fail("write udp: " + fd::ErrnoText(errno), ErrorKind::kNetwork);
  }

  fd::UniqueFd fd_;
  sockaddr_storage dst_;
  socklen_t dstLen_;
  // WriteAll's message headers, kept for the next batch.
  std::vector<iovec> iovs_;
  std::vector<mmsghdr> msgs_;
};

// How long a dial waits before it tries a server with a full backlog again.
constexpr auto kFullBacklogPause = std::chrono::milliseconds(2);

// The local-socket client. Its connection is dialled at the first write and after a failure;
// every send is non-blocking (MSG_DONTWAIT), and what a packet waits for (a full backlog, a
// full socket buffer) is waited for within the deadlines: with poll in Write, on the loop in
// WriteAllOn.
class UnixStreamClient : public Client {
 public:
  explicit UnixStreamClient(sockaddr_un dst) : dst_(dst) {}

  std::optional<Error> Close() override {
    haveDst_ = false;
    return closeFd(conn_);
  }
  bool IsPacketOriented() const override { return false; }
  void Reset() override { conn_.Reset(); }

  Result<size_t> Write(std::string_view bytes) override {
    if (!haveDst_) {
      return Fail("UnixClient.Write: closed");
    }
    if (!conn_) {
      auto fd = localsock::Dial(dst_, std::chrono::steady_clock::now() + kStreamDialTimeout);
      if (!fd) {
        return cannotConnect(fd.error());
      }
      conn_ = std::move(*fd);
    }
    const auto deadline = std::chrono::steady_clock::now() + kStreamWriteTimeout;
    size_t written = 0;
    for (;;) {
      if (auto done = sendSome(bytes, written)) {
        return std::move(*done);
      }
      if (!pollWritable(deadline)) {
        return timedOut(written, bytes.size());
      }
    }
  }

  loop::Task<void> WriteAllOn(loop::Loop& loop, std::span<const std::string> packets,
                              std::vector<Result<size_t>>& results) override {
    results.clear();
    for (const std::string& packet : packets) {
      if (!results.empty() && !results.back() &&
          results.back().error().Kind() == ErrorKind::kTimeout) {
        results.push_back(Fail("UnixClient.Write: not sent after a write that timed out",
                               ErrorKind::kTimeout));
        continue;
      }
      results.push_back(co_await writeOn(loop, packet));
    }
  }

 private:
  loop::Task<Result<size_t>> writeOn(loop::Loop& loop, std::string_view bytes) {
    if (!haveDst_) {
      co_return Fail("UnixClient.Write: closed");
    }
    if (!conn_) {
      const loop::TimePoint deadline = loop::MonoClock::now() + kStreamDialTimeout;
      for (;;) {
        // One attempt: a full backlog is waited out here, on the loop.
        auto fd = localsock::Dial(dst_, loop::TimePoint::min());
        if (fd) {
          conn_ = std::move(*fd);
          break;
        }
        if (!fullBacklog(fd.error()) || loop::MonoClock::now() >= deadline) {
          co_return cannotConnect(fd.error());
        }
        co_await loop::Sleep(loop, kFullBacklogPause);
      }
    }
    const loop::TimePoint deadline = loop::MonoClock::now() + kStreamWriteTimeout;
    size_t written = 0;
    for (;;) {
      if (auto done = sendSome(bytes, written)) {
        co_return std::move(*done);
      }
      if (!co_await loop::Writable(loop, conn_.Get(), deadline)) {
        co_return timedOut(written, bytes.size());
      }
    }
  }

  static bool fullBacklog(const localsock::DialError& e) {
    return e.op == "connect" && (e.err == EAGAIN || e.err == EWOULDBLOCK);
  }

  static Result<size_t> cannotConnect(const localsock::DialError& e) {
    return Fail("UnixClient.Write: cannot connect",
                fullBacklog(e) ? ErrorKind::kTimeout : ErrorKind::kNetwork);
  }

  // Sends what the socket takes of bytes after the first `written`. The outcome of the write
  // once it is over (all written, or failed, which drops the connection); nothing while the
  // socket is full.
  std::optional<Result<size_t>> sendSome(std::string_view bytes, size_t& written) {
    while (written < bytes.size()) {
      const ssize_t n = ::send(conn_.Get(), bytes.data() + written, bytes.size() - written,
                               MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return std::nullopt;
      }
      if (n < 0) {
        const std::string text = fd::ErrnoText(errno);
        conn_.Reset();
        return Fail("write unix: " + text, ErrorKind::kNetwork);
      }
      if (n == 0) {
        conn_.Reset();
        return Fail(fmt::format("UnixClient.Write: Write returned with nr={} for write len={}",
                                written, bytes.size()),
                    ErrorKind::kNetwork);
      }
      written += static_cast<size_t>(n);
    }
    return written;
  }

  // The write ran out of time: the packet is abandoned, and with it the connection, which
  // may hold the front of it.
  Result<size_t> timedOut(size_t written, size_t size) {
    conn_.Reset();
    return Fail(fmt::format("UnixClient.Write: write timed out with nr={} for write len={}",
                            written, size),
                ErrorKind::kTimeout);
  }

  // Waits until the connection takes bytes again; false once the deadline has passed.
  bool pollWritable(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        return false;
      }
      pollfd p{.fd = conn_.Get(), .events = POLLOUT, .revents = 0};
      const int n = ::poll(&p, 1, static_cast<int>(left.count()));
      if (n > 0) {
        return true;
      }
      if (n < 0 && errno != EINTR) {
        return true;  // the send that follows reports what is wrong
      }
    }
  }

  sockaddr_un dst_;
  bool haveDst_ = true;  // false once closed
  fd::UniqueFd conn_;    // empty until the first write and after a failure
};

// Splits "host:port" at the last colon, taking the brackets off an IPv6 host.
bool splitAddress(std::string_view address, std::string* host, std::string* port) {
  // The last colon is used because an IPv6 host has its own: "[::1]:8125" gives "::1" and "8125".
  // ":8125" gives an empty host, and "localhost:" is refused for its empty port.
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    return false;
  }
  std::string_view h = address.substr(0, colon);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') {
    h = h.substr(1, h.size() - 2);
  }
  *host = std::string(h);
  *port = std::string(address.substr(colon + 1));
  return !port->empty();
}

// The look-up of a "host:port" address for a UDP network kind ("udp", "udp4", "udp6"); an
// empty host is the local one. "address ADDRESS: missing port in address" without a port.
Result<netaddr::Query> udpQuery(std::string_view network, const std::string& address) {
  std::string host;
  std::string port;
  if (!splitAddress(address, &host, &port)) {
    return Fail(fmt::format("address {}: missing port in address", address));
  }
  return netaddr::Query{
      .host = host.empty() ? std::nullopt : std::optional<std::string>(std::move(host)),
      .service = std::move(port),
      .family = network == "udp4" ? AF_INET : network == "udp6" ? AF_INET6 : AF_UNSPEC,
      .socktype = SOCK_DGRAM};
}

// A UDP client of the family of the first address found, on an ephemeral port; "lookup
// ADDRESS: REASON" (kind kNetworkDNS) when the look-up found none.
Result<std::unique_ptr<Client>> udpClientTo(const std::string& address,
                                            const netaddr::LookupResult& found) {
  if (!found) {
    return Fail(fmt::format("lookup {}: {}", address, found.error().reason),
                ErrorKind::kNetworkDNS);
  }
  const netaddr::Address& dst = found->front();
  fd::UniqueFd fd(::socket(dst.family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) {
    return Fail("listen udp :0: " + fd::ErrnoText(errno), ErrorKind::kNetwork);
  }
  return std::unique_ptr<Client>(std::make_unique<UdpClient>(std::move(fd), dst));
}

}  // namespace

// A failed packet does not stop the ones after it, and results[i] belongs to packets[i].
void Client::WriteAll(std::span<const std::string> packets,
                      std::vector<Result<size_t>>& results) {
  results.clear();
  for (const std::string& packet : packets) {
    results.push_back(Write(packet));
  }
}

loop::Task<void> Client::WriteAllOn(loop::Loop&, std::span<const std::string> packets,
                                    std::vector<Result<size_t>>& results) {
  WriteAll(packets, results);
  co_return;
}

Result<std::unique_ptr<Client>> NewClient(std::string_view network, std::string_view address) {
  if (address == kTestDummyAddress) {
    DummyPayload& p = dummyPayload();
    sync::MutexLock lock(p.mu);
    p.bytes.clear();
    return std::unique_ptr<Client>(std::make_unique<DummyClient>());
  }
  if (network == "auto") {
    // The chosen name goes through the checks below. An empty address becomes "udp" and then fails
    // for want of a port.
    network = !address.empty() && address.front() == '/' ? "unix" : "udp";
  }
  if (network == "udp" || network == "udp4" || network == "udp6") {
    return UDPClient(network, address);
  }
  if (network == "unix") {
    return UnixClient(address);
  }
  return Fail("unsupported network type: " + std::string(network));
}

Result<std::unique_ptr<Client>> UDPClient(std::string_view network, std::string_view address) {
  const std::string text(address);
  const auto query = udpQuery(network, text);
  if (!query) {
    return std::unexpected(query.error());
  }
  return udpClientTo(text, netaddr::Lookup(*query));
}

loop::Task<Result<std::unique_ptr<Client>>> NewClientOn(loop::Loop& loop, loop::BlockingPool& pool,
                                                        std::string network, std::string address,
                                                        Resolver resolve) {
  const std::string_view kind =
      network == "auto" ? (!address.empty() && address.front() == '/' ? "unix" : "udp")
                        : std::string_view(network);
  if (address == kTestDummyAddress || (kind != "udp" && kind != "udp4" && kind != "udp6")) {
    co_return NewClient(network, address);  // no look-up to make
  }
  auto query = udpQuery(kind, address);
  if (!query) {
    co_return std::unexpected(query.error());
  }
  // The look-up owns its query and function (they move into it): this frame may be gone
  // before it ends.
  const netaddr::LookupResult found =
      co_await netaddr::Resolve(loop, pool, std::move(*query), std::move(resolve));
  co_return udpClientTo(address, found);
}

// Nothing is dialled here, so an agent that is not running shows up as an error from Write.
Result<std::unique_ptr<Client>> UnixClient(std::string_view path) {
  auto dst = localsock::Address(path);
  if (!dst) {
    return Fail(fmt::format("unix socket path too long or empty: {}", path));
  }
  return std::unique_ptr<Client>(std::make_unique<UnixStreamClient>(*dst));
}

std::string DummyClientPayload() {
  DummyPayload& p = dummyPayload();
  sync::MutexLock lock(p.mu);
  return p.bytes;
}

}  // namespace qz::aggregator
