#pragma once

// Real proxies for tests, each started on 127.0.0.1 at a free port and stopped when the object
// goes away: tinyproxy as an HTTP proxy (plain requests and CONNECT tunnels to any port) and
// microsocks as a SOCKS5 proxy, with or without user name and password. Each belongs to one
// test.

#include <sys/types.h>

#include <string>
#include <vector>

namespace qz::testing {

class Tinyproxy {
 public:
  Tinyproxy();
  ~Tinyproxy();
  Tinyproxy(const Tinyproxy&) = delete;
  Tinyproxy& operator=(const Tinyproxy&) = delete;

  int Port() const { return port_; }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The proxy's log so far; it names every request it relayed.
  std::string Log() const;

 private:
  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

class Microsocks {
 public:
  // With a user name, clients must authenticate with it and the password.
  explicit Microsocks(std::string user = "", std::string password = "");
  ~Microsocks();
  Microsocks(const Microsocks&) = delete;
  Microsocks& operator=(const Microsocks&) = delete;

  int Port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace qz::testing
