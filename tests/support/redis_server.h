#pragma once

// A real redis-server for tests (or the server QZ_TEST_REDIS_SERVER names; see ServerCommand):
// started on a free loopback port in a temporary directory,
// stopped (and its directory removed) when the object goes away. Not safe for concurrent use;
// one test owns it.

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace qz::testing {

class RedisServer {
 public:
  // How the server listens: plain TCP on Port(); only on a Unix socket at SocketPath() (no TCP
  // port); only TLS on Port() (no plain port: the TLS files come with the extra arguments).
  enum class Listen { kTcp, kUnixSocket, kTlsPort };

  // extraArgs are appended to the command line, e.g. {"--requirepass", "secret"}.
  explicit RedisServer(std::vector<std::string> extraArgs = {});
  RedisServer(Listen listen, std::vector<std::string> extraArgs);
  ~RedisServer();
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  int Port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string SocketPath() const { return dir_ + "/redis.sock"; }

  // Stop ends the server and waits for it; Kill ends it with SIGKILL, as a crash would; Start
  // runs it again on the same port.
  void Stop();
  void Kill();
  void Start();
  // SetExtraArgs replaces the extra arguments of the next Start, e.g. to come back with another
  // {"--requirepass", ...}.
  void SetExtraArgs(std::vector<std::string> extraArgs) { extraArgs_ = std::move(extraArgs); }
  // The server's process, for tests that signal it (-1 while stopped).
  pid_t Pid() const { return pid_; }

  // Runs redis-cli against the server (over its socket in kUnixSocket mode; not in kTlsPort
  // mode) and returns its output (for set-up steps in tests).
  std::string Cli(const std::vector<std::string>& args) const;

 private:
  bool ready() const;

  Listen listen_ = Listen::kTcp;
  std::vector<std::string> extraArgs_;
  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// NoPermText is the server's own refusal to run `command` for `user` (logged in with
// `password`), e.g. "NOPERM this user has no permissions to run the 'info' command" from
// redis-server 7.0 and "NOPERM User mon has no permissions to run the 'info' command" from later
// servers. It is learnt from a refused ECHO, which counts in no statistic the tests look at; the
// user must not be allowed ECHO.
std::string NoPermText(const RedisServer& server, const std::string& user,
                       const std::string& password, const std::string& command);

// ServerCommand is the command that starts the server, split on blanks:
// QZ_TEST_REDIS_SERVER when it is set (a valkey-server, or a loader line that runs a
// redis-server of another Debian release from its own root), else "redis-server". It takes the
// arguments of a redis-server.
std::vector<std::string> ServerCommand();

// FreePort returns a TCP port on 127.0.0.1 that nothing listened on a moment ago.
int FreePort();

// CanConnect tells whether something accepts TCP connections on 127.0.0.1 at the port.
bool CanConnect(int port);

// TempDir makes a fresh directory under the system's temporary directory.
std::string TempDir(const std::string& prefix);

}  // namespace qz::testing
