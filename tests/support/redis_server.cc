/*
 * Runs a real server as a child process: it builds the command line from the listening mode,
 * forks, polls until the server answers, and later ends it by signal and reaps it. The process id
 * is the state that start and stop share: positive while there is a child to signal, -1 once it
 * has been reaped. The directory and port are chosen once, at construction, so a restart comes
 * back at the same place. Set-up commands go through redis-cli in a shell, and the text of a
 * permission refusal is learnt that way too.
 */
#include "support/redis_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "core/localsock/localsock.h"

namespace qz::testing {
bool CanConnect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) {
    return false;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A completed connect is the whole test; nothing is sent, so this also works on a TLS port
  // without a handshake.
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) {
    throw std::runtime_error("socket failed");
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Port 0 lets the kernel choose; `getsockname` then reads the choice back into `addr`. The
  // socket is closed before returning so that the server can bind the port itself.
  addr.sin_port = 0;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("bind failed");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

std::string TempDir(const std::string& prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "XXXXXX")).string();
  // `mkdtemp` replaces the six X's in place, so `pattern` then holds the name of the directory
  // made.
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  return pattern;
}

std::vector<std::string> ServerCommand() {
  const char* env = std::getenv("QZ_TEST_REDIS_SERVER");
  std::vector<std::string> words;
  std::istringstream in(env == nullptr ? "" : env);
  for (std::string w; in >> w;) {
    words.push_back(w);
  }
  // Reached when the variable is unset, empty or only blanks.
  if (words.empty()) {
    words.emplace_back("redis-server");
  }
  return words;
}

RedisServer::RedisServer(std::vector<std::string> extraArgs)
    : RedisServer(Listen::kTcp, std::move(extraArgs)) {}

RedisServer::RedisServer(Listen listen, std::vector<std::string> extraArgs)
    : listen_(listen),
      extraArgs_(std::move(extraArgs)),
      dir_(TempDir("qz-redis-")),
      port_(FreePort()) {
  Start();
}

bool RedisServer::ready() const {
  if (listen_ != Listen::kUnixSocket) {
    return CanConnect(port_);
  }
  auto addr = localsock::Address(SocketPath());
  return addr && localsock::Answers(*addr);
}

RedisServer::~RedisServer() {
  // The server goes first, as it keeps its log and socket in `dir_`. The removal takes an error
  // code so that a failure does not throw out of the destructor.
  Stop();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

void RedisServer::Start() {
  // Port 0 tells the server to open no plain TCP port; in TLS mode `port_` goes to --tls-port
  // instead.
  const std::string plainPort = listen_ == Listen::kTcp ? std::to_string(port_) : "0";
  std::vector<std::string> args = ServerCommand();
  // "--daemonize no" keeps the server in the forked process, so `pid_` is the one to signal and
  // wait for. The empty --save turns snapshots off.
  args.insert(args.end(), {"--port", plainPort, "--bind", "127.0.0.1", "--save", "", "--appendonly",
                           "no", "--dir", dir_, "--daemonize", "no", "--loglevel", "warning",
                           "--logfile", dir_ + "/redis.log"});
  if (listen_ == Listen::kUnixSocket) {
    args.insert(args.end(), {"--unixsocket", SocketPath(), "--unixsocketperm", "700"});
  } else if (listen_ == Listen::kTlsPort) {
    args.insert(args.end(), {"--tls-port", std::to_string(port_)});
  }
  // Placed last, so a test's own option follows the fixed ones and can override them.
  args.insert(args.end(), extraArgs_.begin(), extraArgs_.end());
  std::vector<char*> argv;
  for (auto& a : args) {
    // These pointers reach into the strings of `args`, which must not change from here until the
    // exec.
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ < 0) {
    throw std::runtime_error("fork failed");
  }
  if (pid_ == 0) {
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!ready()) {
    int status = 0;
    // Notices a server that died early, or a command that could not be run (status 127), without
    // waiting out the 20 seconds. The child is reaped by this call, so `pid_` is cleared before
    // throwing.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error(args[0] + " exited at start; see " + dir_ + "/redis.log");
    }
    if (std::chrono::steady_clock::now() > deadline) {
      throw std::runtime_error(args[0] + " did not start listening");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void RedisServer::Stop() {
  // Also keeps -1 away from `kill`, where it would mean every process the user may signal.
  if (pid_ <= 0) {
    return;
  }
  // A server that cannot persist on its way out (for example after a test turned on
  // append-only mode) refuses to exit; it gets a few seconds, then SIGKILL.
  ::kill(pid_, SIGTERM);
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // 0 means still running; any other result ends the wait.
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pid_ = -1;
}

void RedisServer::Kill() {
  if (pid_ <= 0) {
    return;
  }
  ::kill(pid_, SIGKILL);
  // The wait reaps the child, whose sockets are closed by then, so Start can bind the same port
  // again.
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

std::string RedisServer::Cli(const std::vector<std::string>& args) const {
  if (listen_ == Listen::kTlsPort) {
    throw std::logic_error("RedisServer::Cli does not speak TLS");
  }
  std::string cmd = listen_ == Listen::kUnixSocket
                        ? "redis-cli -s '" + SocketPath() + "'"
                        : "redis-cli -h 127.0.0.1 -p " + std::to_string(port_);
  for (const auto& a : args) {
    // The quotes keep an argument with blanks whole in the shell: {"ECHO", "a b"} becomes 'ECHO'
    // 'a b'.
    cmd += " '" + a + "'";
  }
  // Error messages join the output, so a failed command shows up as text in the result, not as an
  // exception.
  cmd += " 2>&1";
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) {
    return out;
  }
  std::array<char, 4096> buf{};
  size_t n = 0;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) {
    out.append(buf.data(), n);
  }
  ::pclose(p);
  return out;
}

std::string NoPermText(const RedisServer& server, const std::string& user,
                       const std::string& password, const std::string& command) {
  std::string text =
      server.Cli({"--user", user, "--pass", password, "--no-auth-warning", "ECHO", "x"});
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
    text.pop_back();
  }
  // Searched with its quotes, so a user name that contains echo is not taken for the command.
  const std::string echo = "'echo'";
  const size_t at = text.find(echo);
  // Stops a test whose user may run ECHO (the text is then "x") or could not log in, before it
  // compares against a wrong text.
  if (!text.starts_with("NOPERM ") || at == std::string::npos) {
    throw std::runtime_error("ECHO was not refused for want of a permission: " + text);
  }
  // For "info", "...to run the 'echo' command" becomes "...to run the 'info' command". `command`
  // goes in as given, so its case has to be the server's.
  return text.replace(at, echo.size(), "'" + command + "'");
}

}  // namespace qz::testing
