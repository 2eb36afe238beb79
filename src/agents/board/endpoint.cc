#include "agents/board/endpoint.h"

#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <cerrno>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/fd/dirs.h"
#include "core/fd/io.h"
#include "core/fd/sys.h"
#include "core/loop/chan.h"
#include "log/log.h"

namespace qz::board {
namespace {

constexpr int kListenBacklog = 16;
// The status directory is open to look into, like the sniffer channel's; the socket is for
// its owner alone (and root).
constexpr mode_t kDirMode = 0755;
constexpr mode_t kSocketMode = 0600;
constexpr auto kRefusalLogInterval = std::chrono::seconds(60);
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);

std::string errorReply(std::string_view text) {
  return fmt::format("{{\"error\":\"{}\"}}\n", text);
}

// The reply to a request read so far (`ended`: the client has shut down its side), or none while
// the request is not complete.
std::optional<std::string> answer(std::string_view request, bool ended,
                                  const Endpoint::ReplyFunc& reply) {
  const size_t lf = request.find('\n');
  if (lf == std::string::npos && !ended) {
    if (request.size() > kMaxRequestBytes) {
      return errorReply("request too long");
    }
    return std::nullopt;
  }
  std::string_view line = request.substr(0, std::min(lf, request.size()));
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) {
    line.remove_suffix(1);
  }
  if (line != "status") {
    return errorReply("unknown request");
  }
  std::string text = reply();
  text.push_back('\n');
  if (text.size() > kMaxReplyBytes) {
    return errorReply("reply too large");
  }
  return text;
}

}  // namespace

std::string SocketPath(std::string_view runDir, std::string_view name, uint64_t hostId) {
  return localsock::SocketPath(runDir, "status", fmt::format("{}_{}", name, hostId));
}

Result<std::unique_ptr<Endpoint>> Endpoint::Start(loop::Loop& loop, EndpointOptions options,
                                                  ReplyFunc reply) {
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
  std::unique_ptr<Endpoint> e(
      new Endpoint(loop, std::move(options), std::move(reply), std::move(*listener)));
  if (loop.InLoopThread()) {
    e->tasks_.Spawn(loop, e->accept());
  } else {
    // A Stop from this thread is posted after this, so it finds the task started.
    loop.Post([raw = e.get()] { raw->tasks_.Spawn(raw->loop_, raw->accept()); });
  }
  return e;
}

Endpoint::Endpoint(loop::Loop& loop, EndpointOptions options, ReplyFunc reply,
                   localsock::Listener listener)
    : loop_(loop),
      options_(std::move(options)),
      reply_(std::move(reply)),
      listener_(std::move(listener)) {}

Endpoint::~Endpoint() { Stop(); }

void Endpoint::Stop() {
  std::call_once(stopped_, [this] {
    if (loop_.InLoopThread()) {
      stopOnLoop();
      return;
    }
    chans::Signal done;
    loop_.Post([this, &done] {
      stopOnLoop();
      done.Close();
    });
    done.Wait();
  });
}

void Endpoint::stopOnLoop() {
  tasks_.Stop();
  // Removes the socket only when it is still ours: a later agent may have replaced it.
  listener_.Close();
}

loop::Task<void> Endpoint::accept() {
  for (;;) {
    while (serving_ >= kMaxConnections) {
      co_await loop::Recv(loop_, room_);
    }
    co_await loop::Readable(loop_, listener_.Fd());
    while (serving_ < kMaxConnections) {
      fd::SysResult<fd::UniqueFd> conn = fd::Accept(listener_.Fd(), SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (!conn) {
        if (conn.error() != EAGAIN && conn.error() != ECONNABORTED) {
          // Out of descriptors, say: the waiting client stays in the backlog, and the socket
          // stays readable, so the next try comes after a pause rather than at once.
          log::Debugf("status endpoint: {}", fd::ErrorText("accept", "", conn.error()));
          co_await loop::Sleep(loop_, kAcceptRetry);
        }
        break;
      }
      if (admit(conn->Get())) {
        ++serving_;
        tasks_.Spawn(loop_, serve(std::move(*conn)));
      }
    }
  }
}

bool Endpoint::admit(int conn) {
  const auto peer = localsock::PeerCredentials(conn);
  if (!peer) {
    log::Warnf("status endpoint: cannot tell who the client is: {}", peer.error().Message());
    return false;
  }
  if (localsock::Trusted(*peer)) {
    return true;
  }
  // Logged at most once a minute, so that a user who keeps trying cannot flood the log.
  ++refusedUnlogged_;
  const clock::MonoTime at = options_.clk->Monotonic();
  if (!lastRefusalLogged_ || at - *lastRefusalLogged_ >= kRefusalLogInterval) {
    log::Warnf(
        "status endpoint: refused a client running as uid {} (pid {}); {} refused "
        "since the last such line",
        peer->uid, peer->pid, refusedUnlogged_);
    lastRefusalLogged_ = at;
    refusedUnlogged_ = 0;
  }
  return false;
}

loop::Task<void> Endpoint::serve(fd::UniqueFd conn) {
  // Makes room for the next client on every way out, a Stop included.
  struct Room {
    Endpoint& e;
    ~Room() {
      --e.serving_;
      e.room_.TrySend(0);
    }
  } room{*this};
  std::string request;
  std::optional<std::string> reply;
  char buf[kMaxRequestBytes + 1];
  const loop::TimePoint readBy = loop::MonoClock::now() + options_.readTimeout;
  while (!reply) {
    if (!co_await loop::Readable(loop_, conn.Get(), readBy)) {
      log::Debugf(
          "status endpoint: closed a client that ran out of time while sending its request");
      co_return;
    }
    const fd::SysResult<size_t> n =
        fd::Recv(conn.Get(),
                 std::span<char>(buf, sizeof buf - std::min(request.size(), kMaxRequestBytes)), 0);
    if (!n) {
      if (n.error() != EAGAIN) {
        co_return;
      }
      continue;
    }
    request.append(buf, *n);
    reply = answer(request, *n == 0, reply_);
    if (!reply && *n == 0) {
      co_return;
    }
  }
  const loop::TimePoint writeBy = loop::MonoClock::now() + options_.writeTimeout;
  for (size_t written = 0; written < reply->size();) {
    const fd::SysResult<size_t> n =
        fd::Send(conn.Get(), std::span<const char>(*reply).subspan(written), MSG_NOSIGNAL);
    if (n && *n > 0) {
      written += *n;
      continue;
    }
    if (!n && n.error() != EAGAIN) {
      co_return;
    }
    if (!co_await loop::Writable(loop_, conn.Get(), writeBy)) {
      log::Debugf("status endpoint: closed a client that ran out of time while taking its reply");
      co_return;
    }
  }
}

}  // namespace qz::board
