#include "agents/status/endpoint.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "core/fd/dirs.h"
#include "log/log.h"

namespace qz::agentstatus {
namespace {

constexpr int kListenBacklog = 16;
constexpr auto kRefusalLogInterval = std::chrono::seconds(60);

std::string errnoText(int err) { return std::strerror(err); }

Result<sockaddr_un> unixAddress(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) {
    return Fail(fmt::format("status socket path too long: {}", path));
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

// Whether a process listens on the socket at path.
bool answers(const sockaddr_un& addr) {
  fd::UniqueFd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!s) {
    return false;
  }
  // A full backlog (EAGAIN) still means somebody listens.
  return ::connect(s.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 ||
         errno == EAGAIN;
}

std::string errorReply(std::string_view text) {
  return fmt::format("{{\"error\":\"{}\"}}\n", text);
}

// One client connection: reading its request, then writing its reply.
struct Client {
  fd::UniqueFd fd;
  std::string request{};
  std::string reply{};
  size_t written = 0;
  bool writing = false;
  clock::MonoTime deadline;
};

}  // namespace

std::string SocketPath(std::string_view runDir, std::string_view name, uint64_t hostId) {
  std::string dir(runDir);
  while (dir.size() > 1 && dir.ends_with('/')) {
    dir.pop_back();
  }
  if (dir.empty()) {
    dir = ".";
  }
  if (dir != "/") {
    dir.push_back('/');
  }
  return fmt::format("{}status/{}_{}", dir, name, hostId);
}

Result<std::unique_ptr<Endpoint>> Endpoint::Start(EndpointOptions options, ReplyFunc reply) {
  const std::string& path = options.path;
  // Bound under a temporary name next to the final one, restricted, then renamed into place:
  // the socket never shows at its path with a wider mode, and a stale one is replaced in one
  // step.
  const std::string temporary = path + ".new";
  auto addr = unixAddress(path);
  if (!addr) {
    return Fail(addr.error());
  }
  auto tmpAddr = unixAddress(temporary);
  if (!tmpAddr) {
    return Fail(tmpAddr.error());
  }
  if (auto r = fd::MkdirAll(fd::DirOf(path)); !r) {
    return Fail(r.error());
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      return Fail(fmt::format("status socket {}: a file that is not a socket is in the way", path));
    }
    if (answers(*addr)) {
      return Fail(fmt::format("status socket {}: another process answers on it", path));
    }
  } else if (errno != ENOENT) {
    return Fail(fmt::format("status socket {}: {}", path, errnoText(errno)));
  }
  if (::lstat(temporary.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode) || ::unlink(temporary.c_str()) != 0) {
      return Fail(fmt::format("status socket {}: cannot clear {}", path, temporary));
    }
  }

  fd::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listener) {
    return Fail(fmt::format("status socket: {}", errnoText(errno)));
  }
  if (::bind(listener.Get(), reinterpret_cast<const sockaddr*>(&*tmpAddr), sizeof *tmpAddr) != 0) {
    return Fail(fmt::format("status socket {}: bind: {}", temporary, errnoText(errno)));
  }
  if (::chmod(temporary.c_str(), 0600) != 0 || ::listen(listener.Get(), kListenBacklog) != 0 ||
      ::rename(temporary.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(temporary.c_str());
    return Fail(fmt::format("status socket {}: {}", path, errnoText(err)));
  }
  if (::lstat(path.c_str(), &st) != 0) {
    return Fail(fmt::format("status socket {}: {}", path, errnoText(errno)));
  }
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) {
    const int err = errno;
    ::unlink(path.c_str());
    return Fail(fmt::format("status socket: pipe: {}", errnoText(err)));
  }
  std::unique_ptr<Endpoint> e(new Endpoint(std::move(options), std::move(reply),
                                           std::move(listener), fd::UniqueFd(pipeFds[0]),
                                           fd::UniqueFd(pipeFds[1]), st.st_dev, st.st_ino));
  e->thread_ = std::thread([raw = e.get()] { raw->serve(); });
  return e;
}

Endpoint::Endpoint(EndpointOptions options, ReplyFunc reply, fd::UniqueFd listener,
                   fd::UniqueFd wake, fd::UniqueFd wakeWriter, uint64_t dev, uint64_t ino)
    : options_(std::move(options)),
      reply_(std::move(reply)),
      listener_(std::move(listener)),
      wake_(std::move(wake)),
      wakeWriter_(std::move(wakeWriter)),
      dev_(dev),
      ino_(ino) {}

Endpoint::~Endpoint() { Stop(); }

void Endpoint::Stop() {
  std::call_once(stopped_, [this] {
    // Closing the write end makes the read end readable (end of file): the thread wakes.
    wakeWriter_.Reset();
    if (thread_.joinable()) {
      thread_.join();
    }
    listener_.Reset();
    // Removes the socket only when it is still ours: a later agent may have replaced it.
    struct stat st {};
    if (::lstat(options_.path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) &&
        static_cast<uint64_t>(st.st_dev) == dev_ && static_cast<uint64_t>(st.st_ino) == ino_) {
      ::unlink(options_.path.c_str());
    }
  });
}

void Endpoint::serve() {
  std::vector<Client> clients;
  std::vector<pollfd> fds;
  char buf[kMaxRequestBytes + 1];
  clock::Clock& clk = *options_.clk;
  std::optional<clock::MonoTime> lastRefusalLogged;
  int64_t refusedUnlogged = 0;

  const auto startReply = [this, &clk](Client& c, std::string reply) {
    if (reply.size() > kMaxReplyBytes) {
      reply = errorReply("reply too large");
    }
    c.reply = std::move(reply);
    c.writing = true;
    c.deadline = clk.Monotonic() + options_.writeTimeout;
  };
  // Answers a complete request; false when the request is not complete yet.
  const auto answer = [&](Client& c, bool ended) {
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
    fds.push_back({accepting ? listener_.Get() : -1, POLLIN, 0});
    clock::MonoTime next = clock::MonoTime::max();
    for (const Client& c : clients) {
      fds.push_back({c.fd.Get(), static_cast<short>(c.writing ? POLLOUT : POLLIN), 0});
      next = std::min(next, c.deadline);
    }
    int timeoutMs = -1;
    if (next != clock::MonoTime::max()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
      timeoutMs = static_cast<int>(std::clamp<int64_t>(left, 0, 60'000));
    }
    if (::poll(fds.data(), fds.size(), timeoutMs) < 0) {
      if (errno == EINTR) {
        continue;
      }
      log::Warnf("status endpoint: poll: {}", errnoText(errno));
      return;
    }
    if (fds[0].revents != 0) {
      return;  // Stop closed the pipe
    }

    for (size_t i = 0; i < clients.size(); ++i) {
      Client& c = clients[i];
      const short revents = fds[i + 2].revents;
      if (revents == 0) {
        continue;
      }
      if (c.writing) {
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
      const ssize_t n = ::recv(
          c.fd.Get(), buf, sizeof buf - std::min(c.request.size(), kMaxRequestBytes), MSG_DONTWAIT);
      if (n < 0) {
        if (errno != EAGAIN && errno != EINTR) {
          c.fd.Reset();
        }
        continue;
      }
      c.request.append(buf, static_cast<size_t>(n));
      if (!answer(c, n == 0) && n == 0) {
        c.fd.Reset();
      }
    }
    std::erase_if(clients, [](const Client& c) { return !c.fd; });

    if (accepting && fds[1].revents != 0) {
      while (clients.size() < kMaxConnections) {
        fd::UniqueFd conn(
            ::accept4(listener_.Get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!conn) {
          break;
        }
        ucred peer{};
        socklen_t len = sizeof peer;
        if (::getsockopt(conn.Get(), SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0) {
          log::Warnf("status endpoint: cannot tell who the client is: {}", errnoText(errno));
          continue;
        }
        if (peer.uid != 0 && peer.uid != ::geteuid()) {
          // Logged at most once a minute, so that a user who keeps trying cannot flood the log.
          ++refusedUnlogged;
          const clock::MonoTime at = clk.Monotonic();
          if (!lastRefusalLogged || at - *lastRefusalLogged >= kRefusalLogInterval) {
            log::Warnf(
                "status endpoint: refused a client running as uid {} (pid {}); {} refused "
                "since the last such line",
                peer.uid, peer.pid, refusedUnlogged);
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

}  // namespace qz::agentstatus
