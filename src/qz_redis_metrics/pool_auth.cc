#include "qz_redis_metrics/pool_auth.h"

#include <algorithm>
#include <utility>

#include "agents/metricagent/connect_to_db.h"
#include "log/log.h"

namespace qz::redis_metrics {
namespace {

// The pace of the fetches: the delays of the connection rounds, the last one repeating.
std::chrono::seconds fetchDelay(size_t index) {
  const auto& delays = metricagent::cnxRetryDelay;
  return delays[std::min(index, delays.size() - 1)];
}

// A connection whose error replies are shown to the pool's PoolAuth. A connection the server
// refused for its credentials counts as broken, so that the pool closes it when it comes back
// instead of lending it again: the next borrow dials anew, with the password PoolAuth gives
// then. (A borrow check without a command cannot see the refusal.)
class WatchedConn : public redis::Conn {
 public:
  WatchedConn(std::unique_ptr<redis::Conn> conn, std::shared_ptr<PoolAuth> auth, bool confirm)
      : conn_(std::move(conn)), auth_(std::move(auth)), confirm_(confirm) {}

  loop::Task<Result<redis::Reply>> Exchange(loop::Loop& loop, std::string request) override {
    co_return observe(co_await conn_->Exchange(loop, std::move(request)));
  }

  std::optional<Error> Err() const override { return refused_ ? refused_ : conn_->Err(); }
  std::optional<Error> CheckQuiet() override { return refused_ ? refused_ : conn_->CheckQuiet(); }

 private:
  Result<redis::Reply> observe(Result<redis::Reply> reply) {
    if (!reply) {
      auth_->Observe(reply.error());
      if (IsAuthError(reply.error())) {
        refused_ = reply.error();
      }
    } else if (confirm_) {
      confirm_ = false;
      auth_->Authenticated();
    }
    return reply;
  }

  std::unique_ptr<redis::Conn> conn_;
  std::shared_ptr<PoolAuth> auth_;
  bool confirm_;
  std::optional<Error> refused_;  // the server's refusal of this connection's credentials
};

// The server's answer to AUTH when it has no password at all: Redis 6 and later, then
// earlier versions.
bool saysNoPasswordSet(const std::string& m) {
  return m.find("called without any password configured") != std::string::npos ||
         m.find("Client sent AUTH, but no password is set") != std::string::npos;
}

}  // namespace

bool IsAuthError(const Error& error) {
  if (error.Kind() != ErrorKind::kServerReply) {
    return false;
  }
  const std::string& m = error.Message();
  return m.starts_with("NOAUTH") || m.starts_with("WRONGPASS") ||
         m.find("invalid password") != std::string::npos ||
         m.find("invalid username-password pair") != std::string::npos || saysNoPasswordSet(m);
}

bool IsNoPasswordSetError(const Error& error) {
  return error.Kind() == ErrorKind::kServerReply && saysNoPasswordSet(error.Message());
}

PoolAuth::PoolAuth(std::string password, PasswordFetch fetch, loop::BlockingPool* fetchOn,
                   clock::Clock& clk)
    : fetch_(fetch && fetchOn != nullptr ? std::make_shared<const PasswordFetch>(std::move(fetch))
                                         : nullptr),
      fetchOn_(fetchOn),
      clock_(clk),
      password_(std::move(password)) {}

void PoolAuth::Arm() {
  sync::MutexLock lock(mu_);
  armed_ = true;
}

void PoolAuth::Observe(const Error& error) {
  if (!IsAuthError(error)) {
    return;
  }
  {
    sync::MutexLock lock(mu_);
    if (!armed_) {
      return;
    }
    // The latest refusal tells what to fall back to, also within one episode (the server
    // may have come back without a password while another password was being refused).
    noPassword_ = IsNoPasswordSetError(error);
    if (refused_) {
      return;
    }
    refused_ = true;
    since_ = clock_.Now();
    due_ = since_ + fetchDelay(0);
    delayIndex_ = 1;
  }
  if (fetch_) {
    log::Warnf("Redis refuses the agent's credentials: {}; fetching them from the API again",
               error.Message());
  } else {
    log::Warnf("Redis refuses the agent's credentials: {}", error.Message());
  }
}

void PoolAuth::Authenticated() {
  sync::MutexLock lock(mu_);
  refused_ = false;
  delayIndex_ = 0;
}

loop::Task<std::string> PoolAuth::Password(loop::Loop& loop) {
  {
    sync::MutexLock lock(mu_);
    const clock::TimePoint now = clock_.Now();
    // A wall clock stepped back before the wait began counts as due: the wait never
    // stretches with the clock.
    const bool due = now >= due_ || now < since_;
    if (!armed_ || !refused_ || !fetch_ || fetching_ || !due) {
      co_return password_;
    }
    fetching_ = true;
  }
  // A dial whose task is destroyed while it waits for the fetch leaves the next one due.
  struct Abandoned {
    PoolAuth& auth;
    bool fetched = false;
    ~Abandoned() {
      if (!fetched) {
        sync::MutexLock lock(auth.mu_);
        auth.fetching_ = false;
      }
    }
  } abandoned{*this};
  std::optional<std::string> fetched = co_await loop::RunBlocking(
      loop, *fetchOn_, [](std::shared_ptr<const PasswordFetch> fetch) { return (*fetch)(); },
      fetch_);
  abandoned.fetched = true;
  bool switched = false;
  bool withoutPassword = false;
  std::string password;
  {
    sync::MutexLock lock(mu_);
    fetching_ = false;
    ++fetches_;
    if (fetched && !fetched->empty() && *fetched != password_) {
      password_ = std::move(*fetched);
      switched = true;
      delayIndex_ = 0;  // should the new one be refused too, ask again soon
    } else if (noPassword_ && !password_.empty()) {
      // The server has no password and the service holds nothing else: the candidate without
      // a password, as connection discovery would try it.
      password_.clear();
      withoutPassword = true;
      delayIndex_ = 0;
    }
    since_ = clock_.Now();
    due_ = since_ + fetchDelay(delayIndex_);
    ++delayIndex_;
    password = password_;
  }
  if (switched) {
    log::Println("The API holds a new Redis password; new connections use it");
  } else if (withoutPassword) {
    log::Println("Redis has no password configured; new connections go without one");
  }
  co_return password;
}

size_t PoolAuth::Fetches() {
  sync::MutexLock lock(mu_);
  return fetches_;
}

std::unique_ptr<redis::Conn> WatchAuth(std::unique_ptr<redis::Conn> conn,
                                       std::shared_ptr<PoolAuth> auth, bool confirm) {
  return std::make_unique<WatchedConn>(std::move(conn), std::move(auth), confirm);
}

}  // namespace qz::redis_metrics
