#pragma once

// Stand-ins for the aggregator agent in tests: a UDP socket and a local stream socket on
// which the tests read exactly what the agent sent. Each sink belongs to one test.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/chans/chans.h"

namespace qz::testing {

// UdpSink listens on 127.0.0.1 at a free port, or at a given one (to come back where a
// closed sink was).
class UdpSink {
 public:
  explicit UdpSink(int port = 0);
  ~UdpSink();
  UdpSink(const UdpSink&) = delete;
  UdpSink& operator=(const UdpSink&) = delete;

  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  // Receive returns the next datagram, or nothing once the time-out passes.
  std::optional<std::string> Receive(std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  int fd_ = -1;
  int port_ = 0;
};

// UnixSink accepts stream connections on a socket path and collects everything they send.
//
// A held sink stands for an aggregator that is too busy to take connections: it fills its
// listen backlog with connections of its own, so that a client's connect waits, and with it
// everything the client has to send, until Release. Its own connections send nothing and do
// not count.
class UnixSink {
 public:
  enum class Mode { kServing, kHeld };

  explicit UnixSink(std::string path, Mode mode = Mode::kServing);
  ~UnixSink();
  UnixSink(const UnixSink&) = delete;
  UnixSink& operator=(const UnixSink&) = delete;

  const std::string& Path() const { return path_; }
  // WaitForBytes waits until at least n bytes arrived in all, and returns them all.
  std::string WaitForBytes(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // WaitForEnd waits until a connection has been taken and every one taken has been closed by
  // its peer, and returns all the bytes; what arrived so far when the time runs out.
  std::string WaitForEnd(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  int Connections();
  // The bytes of each connection taken (the client's), in the order they were taken. A stream
  // is framed on its own: a connection the client dropped may end in the front of a packet.
  std::vector<std::string> Streams();
  // Release makes a held sink take its connections; a serving sink takes them anyway.
  void Release();
  // Pause stops the reading of every connection; Resume reads them again.
  void Pause();
  void Resume();

 private:
  void serve();

  std::string path_;
  int listenFd_ = -1;
  std::vector<int> plugs_;  // a held sink's own connections, closed by Release
  chans::Signal stop_;
  chans::Signal released_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable grew_;
  std::string bytes_;         // guarded by mu_
  int connections_ = 0;       // guarded by mu_
  int ended_ = 0;             // guarded by mu_; connections closed by their peer
  size_t plugsToAccept_ = 0;  // guarded by mu_; a held sink's own, still in the backlog
  std::vector<std::string> streams_;  // guarded by mu_; per connection
  std::atomic<bool> paused_{false};
};

}  // namespace qz::testing
