#pragma once

// What a test of a Redis collector over a real server sets up: a pool that dials the server and
// checks each connection it lends with PING, and the queues the collector writes to and takes
// its ticks from; and a dial function that logs in as an ACL user, for tests of a collector
// whose user may run only some commands. Header only: the tests that use it link the
// collectors, which bring what it needs.

#include <initializer_list>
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
inline redis::DialFunc DialAs(std::string address, std::string user, std::string password) {
  return [address = std::move(address), user = std::move(user),
          password = std::move(password)]() -> Result<std::unique_ptr<redis::Conn>> {
    auto conn = redis::Dial(address);
    if (!conn) {
      return conn;
    }
    if (auto reply = (*conn)->Do("AUTH", {user, password}); !reply) {
      return Fail(reply.error());
    }
    return conn;
  };
}

// AnsweringConn is a connection whose replies a test makes up, for a collector run without a
// server: a test's connection answers each command, given as its words (the command, then its
// arguments), whichever way the collector runs it (Do, or DoOn on a loop).
class AnsweringConn : public redis::Conn {
 public:
  virtual Result<redis::Reply> Answer(const std::vector<std::string>& words) = 0;

  Result<redis::Reply> Do(std::string_view command,
                          std::initializer_list<std::string_view> args) override {
    std::vector<std::string> words{std::string(command)};
    words.insert(words.end(), args.begin(), args.end());
    return Answer(words);
  }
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
      : CollectorRig([address = std::move(address)] { return redis::Dial(address); }) {}
  explicit CollectorRig(redis::DialFunc dial)
      : pool(std::move(dial), [](redis::Conn& c, clock::TimePoint) -> std::optional<Error> {
          auto r = c.Do("PING");
          return r ? std::nullopt : std::optional<Error>(r.error());
        }) {}

  redis::Pool pool;
  chans::Chan<telemetry::Sample> samples{400};
  chans::Chan<api_client::Event> events{40};
  chans::Chan<api_client::Event> faults{0};
  chans::Chan<common::polytick::Tick> ticks{0};
};

}  // namespace qz::testing
