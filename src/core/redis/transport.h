#pragma once

// The ways into a Redis server: TCP, a Unix socket, and TLS over TCP. A Stream moves bytes and
// never waits: Read and Write take what the socket gives or takes at once and otherwise say
// what to wait for (TLS may need the socket writable to read, and readable to write), which the
// connection then waits for on its event loop. Dialling is a task on the loop too: the connect
// and the TLS handshake wait on the loop, up to a deadline, and only the name look-up blocks,
// on a pool of threads kept for such calls.
//
// TLS always verifies the server: its certificate chain against the given CA file (else the
// system's roots) and its name (or address) against the server name (else the host dialled).
// There is no way to turn verification off. A TlsConfig is loaded once and shared by the
// connections of one pool; it is safe for concurrent use. A Stream is used by one task at a time.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/error/error.h"
#include "core/fd/unique_fd.h"
#include "core/loop/pool.h"
#include "core/loop/task.h"

namespace qz::redis {

using Deadline = std::chrono::steady_clock::time_point;

// What a stream call needs before it can make progress.
enum class Want { kNothing, kReadable, kWritable };

// The outcome of one Read or Write: bytes moved, or what to wait for, or the error that broke
// the stream. The error's text is the reason alone ("connection reset by peer"; "EOF" when the
// peer closed the stream); the connection puts the operation and the address in front.
struct Io {
  size_t bytes = 0;
  Want want = Want::kNothing;
  std::optional<Error> err;

  static Io Moved(size_t n) { return Io{n, Want::kNothing, std::nullopt}; }
  static Io Wait(Want w) { return Io{0, w, std::nullopt}; }
  static Io Broken(Error e) { return Io{0, Want::kNothing, std::move(e)}; }
};

class Stream {
 public:
  virtual ~Stream() = default;
  virtual int Fd() const = 0;
  virtual Io Read(char* buf, size_t len) = 0;
  virtual Io Write(const char* buf, size_t len) = 0;
  // Quiet looks, without waiting, at a stream that should have nothing to read (no command is
  // outstanding): none when nothing waits and the peer has not closed it; else why not ("EOF",
  // "unexpected bytes from the server", or the socket's error). What it finds of the server's
  // may be taken, since the stream is of no more use then; TLS works through the messages of
  // its own that arrive unasked (session tickets after the handshake), which are no reason.
  virtual std::optional<Error> Quiet() = 0;
  // Buffered tells whether bytes already taken off the socket wait in the stream (TLS records
  // read ahead), which a Read works through without the socket: a caller that waits for the
  // socket before it reads must read first.
  virtual bool Buffered() const { return false; }
};

// Where the files of a TLS connection come from.
struct TlsOptions {
  std::string caFile;      // PEM CA certificates that sign the server's; empty: system roots
  std::string certFile;    // PEM client certificate (chain), for servers that ask for one
  std::string keyFile;     // PEM private key of the client certificate (not encrypted)
  std::string serverName;  // name (or address) to verify and send as SNI; empty: the host
};

class TlsConfig;

// LoadTls reads the files of `options` once. Errors name the file and the reason ("tls: CA
// file /x.pem: No such file or directory", "tls: client key /k.pem does not match the
// certificate /c.pem"); no content of a file reaches an error text.
Result<std::shared_ptr<const TlsConfig>> LoadTls(const TlsOptions& options);

// Where a connection goes.
struct Target {
  enum class Kind { kTcp, kUnix, kTls };
  Kind kind = Kind::kTcp;
  // "host:port" for TCP and TLS (the host may hold colons, as an IPv6 address does, and may be
  // bracketed; the port is after the last colon); the socket's path for a Unix socket.
  std::string address;
  std::shared_ptr<const TlsConfig> tls;  // kTls only
};

// The network word of error texts: "tcp", "unix" or "tls".
std::string_view Network(const Target& target);

// How a target reads in log lines: "127.0.0.1:6379", "unix:/run/redis/redis.sock",
// "tls://127.0.0.1:6380".
std::string Describe(const Target& target);

// DialStream connects to the target and, for TLS, completes the handshake, before the
// deadline, waiting on the loop; the name look-up of a TCP or TLS host runs on `blocking`.
// Errors read "dial NET ADDRESS: REASON" with the kinds of error.h: a refused connection is
// kNetworkRefused, a failed name look-up ("dial tcp: lookup HOST: REASON") kNetworkDNS, the
// deadline ("dial NET ADDRESS: i/o timeout") kTimeout, the rest kNetwork. A task destroyed
// while it dials closes the socket it had opened; a look-up under way ends on its own.
loop::Task<Result<std::unique_ptr<Stream>>> DialStream(loop::Loop& loop,
                                                       loop::BlockingPool& blocking, Target target,
                                                       Deadline deadline);

// SocketStream is a stream over a connected socket made elsewhere (a socket pair, say); the
// stream owns it and makes it non-blocking.
std::unique_ptr<Stream> SocketStream(fd::UniqueFd sock);

}  // namespace qz::redis
