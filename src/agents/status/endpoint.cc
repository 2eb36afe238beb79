/*
 * Serves short text requests on a Unix socket from a single thread built around poll. Start
 * prepares the directory, the listening socket and a wake pipe, then launches serve; Stop closes
 * the pipe's write end, joins the thread and only then closes the listener. Each pass of serve
 * drops clients past their deadline, polls, moves every ready client one step forward and finally
 * accepts new ones. A client goes from reading to writing once, and its connection is closed when
 * the reply is out. The client list and the refusal counters are local to serve, so they need no
 * lock.
 */
#include "agents/status/endpoint.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <cerrno>
#include <optional>
#include <vector>

#include "core/fd/dirs.h"
#include "core/fd/io.h"
#include "log/log.h"

namespace qz::status {
namespace {

constexpr int kListenBacklog = 16;
// The status directory is open to look into, like the sniffer channel's; the socket is for
// its owner alone (and root).
constexpr mode_t kDirMode = 0755;
constexpr mode_t kSocketMode = 0600;
constexpr auto kRefusalLogInterval = std::chrono::seconds(60);

// The text goes in without JSON escaping, so it must hold no quotes, backslashes or control
// characters; the callers pass fixed phrases. Doubled braces are fmt's way to write a single one.
std::string errorReply(std::string_view text) {
  return fmt::format("{{\"error\":\"{}\"}}\n", text);
}

// One client connection: reading its request, then writing its reply.
struct Client {
  // Reset marks the client as done; serve erases such entries after it has gone through all
  // clients.
  fd::UniqueFd fd;
  std::string request{};
  std::string reply{};
  size_t written = 0;
  bool writing = false;
  // Covers the whole request, and from startReply on the whole reply. Progress does not extend it,
  // so a client that trickles single bytes still runs out of time.
  clock::MonoTime deadline;
};

}  // namespace

std::string SocketPath(std::string_view runDir, std::string_view name, uint64_t hostId) {
  return localsock::SocketPath(runDir, "status", fmt::format("{}_{}", name, hostId));
}

Result<std::unique_ptr<Endpoint>> Endpoint::Start(EndpointOptions options, ReplyFunc reply) {
  // The directory has to exist before the socket can be bound inside it.
  if (auto r = fd::MkdirAll(fd::DirOf(options.path), kDirMode, fd::Umask::kIgnored); !r) {
    return Fail(r.error().Message());
  }
  auto listener = localsock::Listener::Listen(options.path, {.mode = kSocketMode,
                                                             .backlog = kListenBacklog,
                                                             .nonblocking = true,
                                                             .what = "status socket"});
  if (!listener) {
    return Fail(listener.error());
  }
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) {
    return Fail(fmt::format("status socket: pipe: {}", fd::ErrnoText(errno)));
  }
  // Plain new, because the constructor is private and make_unique could not reach it.
  std::unique_ptr<Endpoint> e(new Endpoint(std::move(options), std::move(reply),
                                           std::move(*listener), fd::UniqueFd(pipeFds[0]),
                                           fd::UniqueFd(pipeFds[1])));
  // Started last, when every member that serve uses is in place. The raw pointer stays valid
  // because the object lives on the heap and its destructor joins the thread.
  e->thread_ = std::thread([raw = e.get()] { raw->serve(); });
  return e;
}

Endpoint::Endpoint(EndpointOptions options, ReplyFunc reply, localsock::Listener listener,
                   fd::UniqueFd wake, fd::UniqueFd wakeWriter)
    : options_(std::move(options)),
      reply_(std::move(reply)),
      listener_(std::move(listener)),
      wake_(std::move(wake)),
      wakeWriter_(std::move(wakeWriter)) {}

Endpoint::~Endpoint() { Stop(); }

void Endpoint::Stop() {
  // A second caller waits here until the first has finished. The reply function must not call
  // Stop, as the thread would then join itself.
  std::call_once(stopped_, [this] {
    // Closing the write end makes the read end readable (end of file): the thread wakes.
    wakeWriter_.Reset();
    if (thread_.joinable()) {
      thread_.join();
    }
    // Removes the socket only when it is still ours: a later agent may have replaced it.
    listener_.Close();
  });
}

void Endpoint::serve() {
  std::vector<Client> clients;
  std::vector<pollfd> fds;
  // One byte above the limit, so that the 257th byte can show that a request is too long.
  char buf[kMaxRequestBytes + 1];
  clock::Clock& clk = *options_.clk;
  std::optional<clock::MonoTime> lastRefusalLogged;
  int64_t refusedUnlogged = 0;

  const auto startReply = [this, &clk](Client& c, std::string reply) {
    // The size includes the line feed added by answer, so the JSON itself may take up to 262143
    // bytes.
    if (reply.size() > kMaxReplyBytes) {
      reply = errorReply("reply too large");
    }
    c.reply = std::move(reply);
    c.writing = true;
    c.deadline = clk.Monotonic() + options_.writeTimeout;
  };
  // Answers a complete request; false when the request is not complete yet.
  const auto answer = [&](Client& c, bool ended) {
    // A request is complete at its first line feed or when the client ends its side; whatever
    // follows the line feed is ignored. "status \r\n" is read as "status", while an empty request
    // gets the unknown-request reply.
    const size_t lf = c.request.find('\n');
    if (lf == std::string::npos && !ended) {
      if (c.request.size() > kMaxRequestBytes) {
        startReply(c, errorReply("request too long"));
        return true;
      }
      return false;
    }
    std::string_view line(c.request);
    line = line.substr(0, std::min(lf, line.size()));
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) {
      line.remove_suffix(1);
    }
    if (line == "status") {
      std::string reply = reply_();
      reply.push_back('\n');
      startReply(c, std::move(reply));
    } else {
      startReply(c, errorReply("unknown request"));
    }
    return true;
  };

  for (;;) {
    const clock::MonoTime now = clk.Monotonic();
    // Connections out of time are closed; that is all a slow client costs.
    std::erase_if(clients, [now](const Client& c) {
      if (now >= c.deadline) {
        log::Debugf("status endpoint: closed a client that ran out of time while {}",
                    c.writing ? "taking its reply" : "sending its request");
        return true;
      }
      return false;
    });
    fds.clear();
    fds.push_back({wake_.Get(), POLLIN, 0});
    const bool accepting = clients.size() < kMaxConnections;
    // poll skips negative descriptors, so a full house leaves new clients in the backlog. The
    // entry stays in place to keep the clients' entries starting at index 2.
    fds.push_back({accepting ? listener_.Fd() : -1, POLLIN, 0});
    clock::MonoTime next = clock::MonoTime::max();
    for (const Client& c : clients) {
      fds.push_back({c.fd.Get(), static_cast<short>(c.writing ? POLLOUT : POLLIN), 0});
      next = std::min(next, c.deadline);
    }
    int timeoutMs = -1;
    if (next != clock::MonoTime::max()) {
      // Rounded up, since 1.2 ms cut to 1 would wake the loop before the deadline and make it
      // spin. With no clients the timeout stays -1 and poll waits for an event alone.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
      timeoutMs = static_cast<int>(std::clamp<int64_t>(left, 0, 60'000));
    }
    if (::poll(fds.data(), fds.size(), timeoutMs) < 0) {
      if (errno == EINTR) {
        continue;
      }
      log::Warnf("status endpoint: poll: {}", fd::ErrnoText(errno));
      return;
    }
    if (fds[0].revents != 0) {
      return;  // Stop closed the pipe
    }

    // Entry i + 2 of fds belongs to clients[i] only while the list is unchanged since poll, so
    // this loop resets descriptors but erases and adds nothing.
    for (size_t i = 0; i < clients.size(); ++i) {
      Client& c = clients[i];
      const short revents = fds[i + 2].revents;
      if (revents == 0) {
        continue;
      }
      if (c.writing) {
        // Without MSG_NOSIGNAL, writing to a client that has gone would raise SIGPIPE, whose
        // default effect ends the process. A partial send is resumed from written on a later pass.
        const ssize_t n = ::send(c.fd.Get(), c.reply.data() + c.written, c.reply.size() - c.written,
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
          c.written += static_cast<size_t>(n);
        }
        if ((n < 0 && errno != EAGAIN && errno != EINTR) || c.written == c.reply.size()) {
          c.fd.Reset();
        }
        continue;
      }
      // The room shrinks with what has already arrived: 257 bytes at first, 7 after 250, 1 after
      // 256. The request therefore never grows beyond 257 bytes.
      const ssize_t n = ::recv(
          c.fd.Get(), buf, sizeof buf - std::min(c.request.size(), kMaxRequestBytes), MSG_DONTWAIT);
      if (n < 0) {
        if (errno != EAGAIN && errno != EINTR) {
          c.fd.Reset();
        }
        continue;
      }
      c.request.append(buf, static_cast<size_t>(n));
      // Zero bytes mean that the client has shut down its side, which completes a request lacking
      // its line feed.
      if (!answer(c, n == 0) && n == 0) {
        c.fd.Reset();
      }
    }
    std::erase_if(clients, [](const Client& c) { return !c.fd; });

    if (accepting && fds[1].revents != 0) {
      // Takes waiting connections until accept4 fails, normally because none is left, or the limit
      // is reached. This relies on the listener being nonblocking; otherwise the last accept4
      // would stall every client.
      while (clients.size() < kMaxConnections) {
        fd::UniqueFd conn(
            ::accept4(listener_.Fd(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!conn) {
          break;
        }
        const auto peer = localsock::PeerCredentials(conn.Get());
        if (!peer) {
          log::Warnf("status endpoint: cannot tell who the client is: {}", peer.error().Message());
          continue;
        }
        if (!localsock::Trusted(*peer)) {
          // Logged at most once a minute, so that a user who keeps trying cannot flood the log.
          ++refusedUnlogged;
          // The first refusal is logged at once with a count of 1. If three more follow within the
          // minute, they are only counted, and the next one after it is logged with a count of 4.
          const clock::MonoTime at = clk.Monotonic();
          if (!lastRefusalLogged || at - *lastRefusalLogged >= kRefusalLogInterval) {
            log::Warnf(
                "status endpoint: refused a client running as uid {} (pid {}); {} refused "
                "since the last such line",
                peer->uid, peer->pid, refusedUnlogged);
            lastRefusalLogged = at;
            refusedUnlogged = 0;
          }
          continue;
        }
        clients.push_back(
            Client{.fd = std::move(conn), .deadline = clk.Monotonic() + options_.readTimeout});
      }
    }
  }
}

}  // namespace qz::status
