/*
 * Runs tinyproxy and microsocks as child processes for as long as their owning objects live. Each
 * constructor picks a free port, builds a command line and passes both to spawn, which forks and
 * polls the port; the destructors hand the resulting pid to stop, which ends and reaps the child.
 * A constructor therefore returns only once its port accepts connections.
 */
#include "support/proxies.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/redis_server.h"

namespace qz::testing {

namespace {

// spawn runs a program with its output sent to `logPath` and waits until it accepts
// connections on `port`.
pid_t spawn(std::vector<std::string> args, int port, const std::string& logPath) {
  // The pointers borrow the buffers of args, which must stay unchanged until execvp; the closing
  // null marks the end of the list.
  std::vector<char*> argv;
  for (auto& a : args) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) {
    throw std::runtime_error("fork failed");
  }
  // If execvp fails, the child exits with 127 and the parent's waitpid notices, so a program that
  // is not installed is reported at once rather than after 20 seconds.
  if (pid == 0) {
    if (!logPath.empty()) {
      if (FILE* f = std::freopen(logPath.c_str(), "a", stdout)) {
        ::dup2(::fileno(f), 2);
      }
    }
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!CanConnect(port)) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      throw std::runtime_error(args[0] + " exited at start");
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      throw std::runtime_error(args[0] + " did not start listening");
    }
    // A child process's start-up cannot be awaited other than by polling its port.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pid;
}

// Blocks until the child is gone. Resetting the caller's pid makes a second call a no-op, so a
// number the system has since reused is never signalled.
void stop(pid_t& pid) {
  if (pid <= 0) {
    return;
  }
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  pid = -1;
}

}  // namespace

Tinyproxy::Tinyproxy() : dir_(TempDir("qz-tinyproxy-")), port_(FreePort()) {
  const std::string config = dir_ + "/tinyproxy.conf";
  {
    // The enclosing block closes the stream, so the configuration is fully written before
    // tinyproxy reads it.
    std::ofstream out(config);
    out << "Port " << port_ << "\n"
        << "Listen 127.0.0.1\n"
        << "Timeout 60\n"
        << "Allow 127.0.0.1\n"
        << "MaxClients 20\n"
        << "LogFile \"" << dir_ << "/tinyproxy.log\"\n"
        << "LogLevel Connect\n";
    // No ConnectPort line: CONNECT tunnels to every port are allowed.
  }
  // With -d tinyproxy stays in the foreground, so the pid kept here is the proxy itself.
  pid_ = spawn({"tinyproxy", "-d", "-c", config}, port_, dir_ + "/stderr.log");
}

Tinyproxy::~Tinyproxy() {
  stop(pid_);
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string Tinyproxy::Log() const {
  std::ifstream in(dir_ + "/tinyproxy.log");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Microsocks::Microsocks(std::string user, std::string password) : port_(FreePort()) {
  std::vector<std::string> args = {"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port_)};
  if (!user.empty()) {
    args.insert(args.end(), {"-u", user, "-P", password});
  }
  pid_ = spawn(std::move(args), port_, "/dev/null");
}

Microsocks::~Microsocks() { stop(pid_); }

}  // namespace qz::testing
