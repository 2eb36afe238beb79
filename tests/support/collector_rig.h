#pragma once

// What a test of a Redis collector over a real server sets up: a pool that dials the server and
// checks each connection it lends with PING, and the queues the collector writes to and takes
// its ticks from; and a dial function that logs in as an ACL user, for tests of a collector
// whose user may run only some commands. Header only: the tests that use it link the
// collectors, which bring what it needs.

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents/common/polytick/polytick.h"
#include "api_client/records/event.h"
#include "core/chans/chans.h"
#include "core/clock/clock.h"
#include "core/error/error.h"
#include "core/loop/loop.h"
#include "core/loop/pool.h"
#include "core/loop/task.h"
#include "core/redis/redis.h"
#include "core/telemetry/sample.h"

namespace qz::testing {

// DialAs dials the server at `address` and logs in as `user` with AUTH; a refused login fails
// the dial with the server's error.
inline loop::Task<Result<std::unique_ptr<redis::Conn>>> dialAs(loop::Loop& loop,
                                                               loop::BlockingPool& blocking,
                                                               std::string address,
                                                               std::string user,
                                                               std::string password) {
  auto conn = co_await redis::Dial(loop, blocking, std::move(address));
  if (!conn) {
    co_return conn;
  }
  // The command is made before the await: GCC 12 cannot keep a braced list across one.
  loop::Task<Result<redis::Reply>> login = (*conn)->Do(loop, "AUTH", {user, password});
  if (auto reply = co_await std::move(login); !reply) {
    co_return Fail(reply.error());
  }
  co_return conn;
}

inline redis::DialFunc DialAs(std::string address, std::string user, std::string password) {
  return [address = std::move(address), user = std::move(user), password = std::move(password)](
             loop::Loop& loop, loop::BlockingPool& blocking) {
    return dialAs(loop, blocking, address, user, password);
  };
}

// DialMade is a dial function that hands out the connections `make` makes up (a test's own
// kind of connection), at once.
inline loop::Task<Result<std::unique_ptr<redis::Conn>>> made(
    Result<std::unique_ptr<redis::Conn>> conn) {
  co_return conn;
}
inline redis::DialFunc DialMade(std::function<Result<std::unique_ptr<redis::Conn>>()> make) {
  return [make = std::move(make)](loop::Loop&, loop::BlockingPool&) { return made(make()); };
}

// AnsweringConn is a connection whose replies a test makes up, for a collector run without a
// server: a test's connection answers each command, given as its words (the command, then its
// arguments).
class AnsweringConn : public redis::Conn {
 public:
  virtual Result<redis::Reply> Answer(const std::vector<std::string>& words) = 0;

  loop::Task<Result<redis::Reply>> Exchange(loop::Loop&, std::string request) override {
    // The request is a list of bulk strings, which reads as a reply does.
    auto words = redis::Strings(redis::ReadReply(request));
    if (!words) {
      throw std::runtime_error("not a command: " + words.error().Message());
    }
    co_return Answer(*words);
  }
};

// OnOwnLoop runs the task that make(loop, pool) returns on a loop and a blocking pool of its
// own, on the calling thread, until it ends: how a test runs one of the agent's loop tasks on a
// thread of the test's, feeding it from the test's own thread.
template <class Make>
void OnOwnLoop(Make make) {
  auto made = loop::Loop::Create();
  if (!made) {
    throw std::runtime_error(made.error().Message());
  }
  loop::BlockingPool pool(1);
  loop::BlockOn(**made, make(**made, pool));
}

struct CollectorRig {
  explicit CollectorRig(std::string address)
      : CollectorRig(
            [address = std::move(address)](loop::Loop& loop, loop::BlockingPool& blocking) {
              return redis::Dial(loop, blocking, address);
            }) {}
  explicit CollectorRig(redis::DialFunc dial) : pool(std::move(dial), ping) {}

  static loop::Task<std::optional<Error>> ping(loop::Loop& loop, redis::Conn& c, clock::TimePoint) {
    auto r = co_await c.Do(loop, "PING");
    co_return r ? std::nullopt : std::optional<Error>(r.error());
  }

  redis::Pool pool;
  chans::Chan<telemetry::Sample> samples{400};
  chans::Chan<api_client::Event> events{40};
  chans::Chan<api_client::Event> faults{0};
  chans::Chan<common::polytick::Tick> ticks{0};
};

}  // namespace qz::testing
