#pragma once

// A small Redis client: connections over TCP, a Unix socket or TLS (transport.h) with
// connect, read and write time-outs, speaking the protocol through hiredis's reply reader
// (wire.h), and a pool of tested connections.
//
// Everything runs as tasks on an event loop (core/loop). A command waits for its socket on the
// loop, so the loop's other tasks go on meanwhile, under the connection's time-outs. A dial
// waits on the loop as well (the connect, the TLS handshake); only the name look-up blocks, and
// it runs on the blocking pool the caller gives.
//
// A connection that has run a command on a loop stays watched by that loop until it closes
// (see Do), so a command costs no epoll_ctl and the loop sees the server close it between
// commands; such a connection is destroyed, or moved to another loop, on its loop's thread or
// while no thread runs that loop (core/loop/fd_watch.h).
//
// Conn is used by one task at a time. Pool is safe for concurrent use: tasks borrow and
// release independently; dialling and the borrow test run outside the pool's lock. A
// borrowed connection (Pooled) returns to its pool when it is destroyed or released; the pool
// must outlive its borrowed connections and the borrows under way.

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock/clock.h"
#include "core/error/error.h"
#include "core/loop/loop.h"
#include "core/loop/pool.h"
#include "core/loop/task.h"
#include "core/redis/reply.h"
#include "core/redis/transport.h"
#include "core/sync/mutex.h"

namespace qz::redis {

// ReadReply reads one whole reply from bytes of the Redis serialization protocol, as a
// connection reads it off the wire: an error reply becomes an Error of kind kServerReply,
// bytes that do not hold a whole reply are an error, and bytes after the first reply are
// ignored. For tests and tools that replay captured replies.
Result<Reply> ReadReply(std::string_view bytes);

struct DialOptions {
  std::chrono::milliseconds connectTimeout{30'000};
  std::chrono::milliseconds readTimeout{30'000};
  std::chrono::milliseconds writeTimeout{30'000};
};

// Conn is one connection, or a connection that failed: once a network or protocol error has
// been seen (or the dial failed) every command returns that error.
class Conn {
 public:
  virtual ~Conn() = default;
  // Do sends one command with its arguments and waits for the reply on the loop: the command
  // is formatted at once (the arguments need not outlive the call), and the returned task
  // sends it and waits for the reply. A task destroyed while it waits leaves the command
  // unfinished: the connection is broken from then on, since its next reply would be this
  // one's. From its first command on a loop until it closes, the connection's socket stays
  // watched there: between commands the loop sees the server close it or send what nobody
  // asked for, and breaks it then (Err says why: "EOF", or "read NET ADDRESS: unexpected bytes
  // from the server").
  loop::Task<Result<Reply>> Do(loop::Loop& loop, std::string_view command,
                               std::initializer_list<std::string_view> args = {});
  // Exchange is what Do runs: one command already in the protocol's form (AppendCommand of
  // wire.h), and its reply.
  virtual loop::Task<Result<Reply>> Exchange(loop::Loop& loop, std::string request) = 0;
  // Err is the error that broke the connection, or none while it is usable.
  virtual std::optional<Error> Err() const = 0;
  // CheckQuiet tells, without a command, whether an idle connection is still usable: nothing
  // waiting to be read and not closed by the server. A connection that fails the check is
  // broken from then on (Err). For a connection used a moment ago, as a cheaper borrow test
  // than PING: it sees a server that has closed the connection (a restart, an idle time-out,
  // CLIENT KILL) as soon as the close has arrived. A connection watched by a loop (see Do)
  // is checked without a system call, by what the loop has seen: a close that arrived after
  // the loop's last look is found by the next command instead; any other is looked at on its
  // socket.
  virtual std::optional<Error> CheckQuiet() = 0;
};

// Dial connects to the target on the loop (see DialStream for the errors; the name look-up
// runs on `blocking`) within the connect time-out. Each command then has the write time-out to
// be sent and the read time-out for its whole reply; a command that runs out of time breaks
// the connection ("read NET ADDRESS: i/o timeout", kind kTimeout). Later failures read "read
// NET ADDRESS: REASON" or "write NET ADDRESS: REASON", and "EOF" when the server closed the
// connection. A task destroyed while it dials closes what the dial had opened.
loop::Task<Result<std::unique_ptr<Conn>>> Dial(loop::Loop& loop, loop::BlockingPool& blocking,
                                               Target target, DialOptions options = {});
// Dial opens a TCP connection to "host:port" (the host may itself hold colons, as an IPv6
// address does; the port is after the last colon).
loop::Task<Result<std::unique_ptr<Conn>>> Dial(loop::Loop& loop, loop::BlockingPool& blocking,
                                               std::string address, DialOptions options = {});

// NewConn is a connection over a stream already connected (see Dial for the time-outs);
// `network` and `address` name it in error texts ("read NETWORK ADDRESS: ...").
std::unique_ptr<Conn> NewConn(std::unique_ptr<Stream> stream, std::string_view network,
                              std::string address, const DialOptions& options = {});

// A connection whose every command fails with the given error.
std::unique_ptr<Conn> ErrorConn(Error error);

// How a pool dials a new connection: a task on the loop its borrower gives, with the borrower's
// blocking pool for the name look-up (Dial, say).
using DialFunc =
    std::function<loop::Task<Result<std::unique_ptr<Conn>>>(loop::Loop&, loop::BlockingPool&)>;
// The borrow test, waiting on the loop (a PING through Do, say): none when the connection may
// be lent.
using TestFunc =
    std::function<loop::Task<std::optional<Error>>(loop::Loop&, Conn&, clock::TimePoint lastUsed)>;

struct PoolOptions {
  size_t maxIdle = 3;
  std::chrono::nanoseconds idleTimeout = std::chrono::seconds(240);
};

class Pool;

// A connection borrowed from a pool. Release (or destruction) hands it back; a connection that
// has seen an error is closed instead.
class Pooled : public Conn {
 public:
  Pooled(Pool* pool, std::unique_ptr<Conn> conn) : pool_(pool), conn_(std::move(conn)) {}
  ~Pooled() override { Release(); }
  Pooled(const Pooled&) = delete;
  Pooled& operator=(const Pooled&) = delete;

  loop::Task<Result<Reply>> Exchange(loop::Loop& loop, std::string request) override;
  std::optional<Error> Err() const override;
  std::optional<Error> CheckQuiet() override;
  void Release();
  // Close closes the connection instead of handing it back.
  void Close() { conn_.reset(); }

 private:
  Pool* pool_;  // nullptr for a connection that belongs to no pool (a failed borrow)
  std::unique_ptr<Conn> conn_;
};

class Pool {
 public:
  // testOnBorrow checks an idle connection before Get lends it (none: no check).
  Pool(DialFunc dial, TestFunc testOnBorrow, PoolOptions options = {},
       clock::Clock& clk = clock::Real());
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Get borrows a connection: the most recently released idle one that passes the borrow
  // test (idle ones past the idle time-out are closed first), else a new one, dialled on the
  // loop with `blocking` for its name look-up. Give it a pool kept for local calls, never one
  // shared with remote calls that may hang: a look-up queued behind them would keep the task
  // from its server for as long. It never yields nothing: when the pool is closed or dialling
  // fails, the connection's every command fails with that error. A task destroyed while it
  // borrows closes the connection it was testing or dialling.
  loop::Task<std::unique_ptr<Pooled>> Get(loop::Loop& loop, loop::BlockingPool& blocking);

  // Close closes the idle connections; later borrows fail.
  void Close();

  size_t IdleCount();

 private:
  friend class Pooled;
  struct Idle {
    std::unique_ptr<Conn> conn;
    clock::TimePoint since;
  };
  // The next idle connection to test, the oldest past the idle time-out closed first; none
  // when no idle one is left. *closed tells that the pool is closed.
  std::optional<Idle> takeIdle(bool* closed);
  // What a borrow lends after dialling, or when the pool is closed.
  std::unique_ptr<Pooled> lendDialled(Result<std::unique_ptr<Conn>> dialled);
  static std::unique_ptr<Pooled> lendClosed();
  void put(std::unique_ptr<Conn> conn);

  const DialFunc dial_;
  const TestFunc test_;
  const PoolOptions options_;
  clock::Clock& clock_;

  sync::Mutex mu_;
  std::list<Idle> idle_ QZ_GUARDED_BY(mu_);  // most recently released first
  bool closed_ QZ_GUARDED_BY(mu_) = false;
};

}  // namespace qz::redis
