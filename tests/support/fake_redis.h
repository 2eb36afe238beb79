#pragma once

// A stand-in for a Redis server that speaks just enough of the protocol for a client to
// connect and ask for INFO, and answers INFO with whatever the test asks: above all a bulk
// string that announces far more bytes than it sends, and then sends them slowly, as a broken
// server (or something else listening on the server's port) might.
//
// It listens on 127.0.0.1, on a free port or on the one given (to stand where a real server
// was). PING answers +PONG; AUTH, CLIENT, SELECT and QUIT answer +OK; CONFIG answers an empty
// list; INFO answers with the reply set (a small report of a 7.0 server until then); anything
// else answers an unknown-command error. Each connection is served on a thread of its own.
// While it trickles a reply, a connection reads nothing more; it ends when the client goes
// away or the server stops.
//
// Safe to use from the test's task while its threads serve; one test owns it, and it stops
// when destroyed.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback_listener.h"

namespace qz::testing {

class FakeRedis {
 public:
  // How INFO is answered: `head` at once, then `piece` again and again, one every `every`,
  // until the client closes the connection or the server stops (no piece: nothing more).
  struct InfoReply {
    std::string head;
    std::string piece{};
    std::chrono::milliseconds every{0};
  };

  // A bulk string announcing `announced` bytes: its length line and then pieces of `piece`
  // bytes, one every `every`, never all of them.
  static InfoReply Announcing(uint64_t announced, size_t piece, std::chrono::milliseconds every);

  // port 0: a free port.
  explicit FakeRedis(int port = 0);
  ~FakeRedis();
  FakeRedis(const FakeRedis&) = delete;
  FakeRedis& operator=(const FakeRedis&) = delete;

  int Port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

  // SetInfo sets the answer to the INFO commands that come after it.
  void SetInfo(InfoReply reply);

  // Connections accepted so far; INFO commands read so far; connections the client closed
  // while INFO was being answered.
  size_t Connections();
  size_t InfoRequests();
  size_t ClosedDuringInfo();
  // True when the client has closed `n` connections during INFO within the limit.
  bool AwaitClosedDuringInfo(size_t n, std::chrono::milliseconds limit);

  // Stop closes the listener and every connection, and waits for the threads. Idempotent.
  void Stop();

 private:
  void acceptLoop();
  void serve(int fd);
  // Answers INFO on fd; false when the connection is to end.
  bool answerInfo(int fd);
  // Waits `d` or until Stop; false on Stop.
  bool pause(std::chrono::milliseconds d);

  std::unique_ptr<LoopbackListener> listener_;  // until Stop
  int port_ = 0;
  std::thread acceptor_;

  std::mutex mu_;
  std::condition_variable changed_;
  bool stopping_ = false;
  InfoReply info_;
  std::vector<int> open_;  // connections being served
  std::vector<std::thread> servers_;
  size_t connections_ = 0;
  size_t infoRequests_ = 0;
  size_t closedDuringInfo_ = 0;
};

}  // namespace qz::testing
