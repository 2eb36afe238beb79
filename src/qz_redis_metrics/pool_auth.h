#pragma once

// The password a pool of Redis connections dials with, and how the pool finds its way back in
// when the server's password changes under a running agent (the server restarted with a new
// requirepass, or an operator changed it).
//
// The pool's dial function asks PoolAuth for the password of every new connection and tells
// it how AUTH went; every connection the pool hands out reports the error replies of its
// commands (WatchAuth). When the server keeps refusing the credentials, PoolAuth logs one
// warning naming the server's answer and, paced like the connection rounds (2, 4, 8, 16, 30,
// then every 60 s), fetches the credentials stored at the service again before the next dial;
// when the service holds another password, new connections use it. When the server answered
// that it has no password at all (its password was removed) and the service holds no other
// one, new connections go without a password, as the password-less candidate of connection
// discovery does. Connections already open keep theirs. Otherwise, without other stored
// credentials, the password stays as it is. No password reaches a log line.
//
// PoolAuth is safe for concurrent use (both collectors dial and borrow independently); the
// fetch, which blocks on a call to the service, runs outside its lock on the blocking pool
// given, awaited by the dial that found it due, and only one fetch runs at a time. It belongs
// to the pool's dial function and to the connections it made.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/clock/clock.h"
#include "core/error/error.h"
#include "core/loop/loop.h"
#include "core/loop/pool.h"
#include "core/loop/task.h"
#include "core/redis/redis.h"
#include "core/sync/mutex.h"

namespace qz::redis_metrics {

// IsAuthError tells whether an error is the server refusing the credentials of a connection:
// NOAUTH (a password is required and none was given), WRONGPASS, an invalid password or
// username-password pair, or AUTH sent to a server that has no password (IsNoPasswordSetError).
bool IsAuthError(const Error& error);

// IsNoPasswordSetError tells whether an error is the server's answer to AUTH when it has no
// password configured ("ERR AUTH <password> called without any password configured for the
// default user...", before Redis 6 "ERR Client sent AUTH, but no password is set").
bool IsNoPasswordSetError(const Error& error);

// Fetches the credentials stored at the service for the server and gives their password
// (empty when they have none), or nothing when the service has no credentials or could not
// be asked. It blocks, and runs on a thread of a blocking pool.
using PasswordFetch = std::function<std::optional<std::string>()>;

class PoolAuth {
 public:
  // `fetch` may be empty: the agent does not ask the service, and a refused password is only
  // reported. Otherwise it runs on `fetchOn` (the pool of calls to the service), which must
  // outlive this PoolAuth.
  PoolAuth(std::string password, PasswordFetch fetch, loop::BlockingPool* fetchOn,
           clock::Clock& clk = clock::Real());

  // Password gives the password for a new connection. While the server refuses the
  // credentials and the next fetch is due, it fetches them first (the task waits for the
  // fetch on the loop) and switches to a new password the service holds, or, when the latest
  // refusal said that the server has no password and the service holds no other one, to none.
  loop::Task<std::string> Password(loop::Loop& loop);

  // Arm starts the watch. Until then refusals are ignored: connection discovery reports
  // the ones of the candidates it tries.
  void Arm();

  // Observe takes the error of AUTH or of any command; only a refusal of the credentials
  // counts. The first refusal after the credentials last worked is logged.
  void Observe(const Error& error);

  // Authenticated records that a new connection got in: a later refusal starts afresh.
  void Authenticated();

  // How many times the service was asked again, for tests and tools.
  size_t Fetches();

 private:
  // Shared with a fetch under way, which owns what it uses.
  const std::shared_ptr<const PasswordFetch> fetch_;
  loop::BlockingPool* const fetchOn_;
  clock::Clock& clock_;

  sync::Mutex mu_;
  std::string password_ QZ_GUARDED_BY(mu_);
  bool armed_ QZ_GUARDED_BY(mu_) = false;
  // The credentials were refused and not since accepted.
  bool refused_ QZ_GUARDED_BY(mu_) = false;
  // The latest refusal said the server has no password.
  bool noPassword_ QZ_GUARDED_BY(mu_) = false;
  bool fetching_ QZ_GUARDED_BY(mu_) = false;
  size_t delayIndex_ QZ_GUARDED_BY(mu_) = 0;        // position in the pace of fetches
  clock::TimePoint since_ QZ_GUARDED_BY(mu_) = {};  // when the current wait for a fetch began
  clock::TimePoint due_ QZ_GUARDED_BY(mu_) = {};    // when the next fetch may run
  size_t fetches_ QZ_GUARDED_BY(mu_) = 0;
};

// WatchAuth wraps a connection so that the error replies of its commands reach `auth`. With
// `confirm` set (a connection dialled without a password, which has not proved anything yet)
// its first successful command counts as Authenticated.
std::unique_ptr<redis::Conn> WatchAuth(std::unique_ptr<redis::Conn> conn,
                                       std::shared_ptr<PoolAuth> auth, bool confirm);

}  // namespace qz::redis_metrics
