#pragma once

// Runs a program as a child process for end-to-end tests: arguments, extra environment,
// captured standard output and error, waiting with a time limit, and signals. Header-only so
// that test targets can use it without linking anything. One test owns one child.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace qz::testing {

class ChildProcess {
 public:
  // Starts `path` with `args`; `env` entries are added to (or replace those of) this
  // process's environment; names mapped to nullopt are removed. `fds` hands descriptors of
  // this process to the child under other numbers (child's number -> this process's); the
  // descriptors of this process stay as they are.
  ChildProcess(const std::string& path, const std::vector<std::string>& args,
               const std::map<std::string, std::optional<std::string>>& env = {},
               const std::map<int, int>& fds = {}) {
    int out[2];
    int err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe failed");
    }
    std::vector<std::string> envStrings;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      const std::string name = entry.substr(0, entry.find('='));
      if (!env.contains(name)) {
        envStrings.push_back(entry);
      }
    }
    for (const auto& [name, value] : env) {
      if (value) {
        envStrings.push_back(name + "=" + *value);
      }
    }
    std::vector<std::string> argStrings = {path};
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argStrings) {
      argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : envStrings) {
      envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ < 0) {
      throw std::runtime_error("fork failed");
    }
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      // Out of the way first, so that no target number overwrites a source still to come.
      std::pair<int, int> moved[16];
      size_t count = 0;
      for (const auto& [target, source] : fds) {
        if (count == std::size(moved)) {
          ::_exit(126);
        }
        moved[count++] = {target, ::fcntl(source, F_DUPFD_CLOEXEC, 100)};
      }
      for (size_t i = 0; i < count; ++i) {
        if (moved[i].second < 0 || ::dup2(moved[i].second, moved[i].first) < 0) {
          ::_exit(126);
        }
      }
      ::execve(path.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    reader_ = std::thread([this, o = out[0], e = err[0]] { drain(o, e); });
  }

  ~ChildProcess() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      Wait(std::chrono::seconds(10));
    }
    if (reader_.joinable()) {
      reader_.join();
    }
  }

  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t Pid() const { return pid_; }
  void Signal(int sig) { ::kill(pid_, sig); }

  // Wait returns the exit status (or 128 + the signal), or nothing when the time runs out.
  std::optional<int> Wait(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!status_) {
      int status = 0;
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) {
        return std::nullopt;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (reader_.joinable()) {
      reader_.join();
    }
    return status_;
  }

  std::string Stdout() {
    std::lock_guard<std::mutex> lock(mu_);
    return out_;
  }
  std::string Stderr() {
    std::lock_guard<std::mutex> lock(mu_);
    return err_;
  }

  // WaitForStderr waits until standard error contains `text`.
  bool WaitForStderr(const std::string& text,
                     std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::unique_lock<std::mutex> lock(mu_);
    return grew_.wait_for(lock, limit, [&] { return err_.find(text) != std::string::npos; });
  }

 private:
  void drain(int out, int err) {
    pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
    int open = 2;
    char buf[4096];
    while (open > 0) {
      if (::poll(fds, 2, -1) < 0) {
        break;
      }
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) {
          continue;
        }
        const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n <= 0) {
          ::close(fds[i].fd);
          fds[i].fd = -1;
          --open;
          continue;
        }
        {
          std::lock_guard<std::mutex> lock(mu_);
          (i == 0 ? out_ : err_).append(buf, static_cast<size_t>(n));
        }
        grew_.notify_all();
      }
    }
  }

  pid_t pid_ = -1;
  std::optional<int> status_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable grew_;
  std::string out_;  // guarded by mu_
  std::string err_;  // guarded by mu_
};

}  // namespace qz::testing
