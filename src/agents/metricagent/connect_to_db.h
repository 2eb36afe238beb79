#pragma once

// Connection rounds: how an agent finds its way into the database server on its host. Each
// round asks the service for the credentials stored for the host (when the agent fetches its
// configuration from the service), hands them, or the agent's default endpoint when there
// are none, to the agent's own try procedure, and reports a failed round as an event. Rounds
// repeat with growing delays until the try procedure yields a connection or the agent is told
// to stop.
//
// ConnectToDB is a task on an event loop: its pauses wait on the loop and end at once when the
// caller's token is cancelled, its credential fetches (which block on HTTP) run on the
// blocking pool given for calls to the service, and the try procedure is a task on the loop as
// well. Its health is reported as "connectToDB". It reads the settings HostID, fetchConfig and
// Binding, which are written before start-up ends. The connection handle it returns belongs to
// the caller.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents/common/endpoints.h"
#include "api_client/records/event.h"
#include "api_client/records/response.h"
#include "core/chans/chans.h"
#include "core/clock/clock.h"
#include "core/error/error.h"
#include "core/loop/loop.h"
#include "core/loop/pool.h"
#include "core/loop/task.h"

namespace qz::metricagent {

// The delays between credential fetches (and so between rounds); past the end the last one
// repeats.
inline const std::vector<std::chrono::seconds> cnxRetryDelay = {
    std::chrono::seconds(2),  std::chrono::seconds(4),  std::chrono::seconds(8),
    std::chrono::seconds(16), std::chrono::seconds(30), std::chrono::seconds(60)};

// The header naming where stored credentials came from.
inline constexpr std::string_view kCredentialTypeHeader = "X-Qz-Meta-Credential-Type";

// Fetches the credentials stored for a host and database type: the hosts resource's
// GetCredentials in the agent.
using GetCredentialsFunc = std::function<api_client::ApiResult<std::map<std::string, std::string>>(
    uint64_t host, std::string_view dbType)>;

// What one try of an agent's try procedure gives: a connection handle or none, the error of
// the first candidate it tried (none when that one worked), and the endpoint that worked.
template <class Conn>
struct Attempt {
  std::shared_ptr<Conn> conn;
  std::optional<Error> err;
  common::Endpoint endpoint;
};

// An agent's try procedure, a task on the rounds' loop: given an endpoint (which it may change)
// and the binding text, both of which outlive the task.
template <class Conn>
using TryFunc = std::function<loop::Task<Attempt<Conn>>(common::Endpoint& endpoint,
                                                        const std::string& binding)>;

// Told of every round whose try procedure gave no connection: the endpoint handed to it (as
// the procedure left it) and the error of its first candidate ("EOF" when it gave none). Runs
// on the rounds' task; the endpoint holds the password in clear.
using RoundFailureObserver =
    std::function<void(const common::Endpoint& endpoint, const Error& err)>;

// What the rounds run on: the loop, the blocking pool of calls to the service API (the
// credential fetches), the token whose cancellation ends the rounds at a pause, and the
// pauses themselves (cnxRetryDelay unless a test paces them faster).
struct RoundsOn {
  loop::Loop& loop;
  loop::BlockingPool& http;
  loop::CancelToken& cancel;
  std::vector<std::chrono::milliseconds> pace{cnxRetryDelay.begin(), cnxRetryDelay.end()};
};

// A made connection and the endpoint it used.
template <class Conn>
struct Connected {
  std::shared_ptr<Conn> conn;
  common::Endpoint endpoint;
};

namespace internal {

using ErasedAttempt = Attempt<void>;
using ErasedTry = TryFunc<void>;

loop::Task<std::optional<Connected<void>>> connectRounds(
    RoundsOn on, std::string dbType, chans::Chan<api_client::Event>& events,
    common::Endpoint defaultEndpoint, ErasedTry tryConnect, GetCredentialsFunc getCredentials,
    clock::Clock& clk, RoundFailureObserver onFailure, std::optional<common::Endpoint> local);

template <class Conn>
loop::Task<ErasedAttempt> erased(loop::Task<Attempt<Conn>> attempt) {
  Attempt<Conn> a = co_await std::move(attempt);
  co_return ErasedAttempt{std::move(a.conn), std::move(a.err), std::move(a.endpoint)};
}

}  // namespace internal

// ConnectToDB runs rounds until `tryConnect` yields a connection, and returns it with the
// endpoint it used; nothing when `on.cancel` is cancelled while a round pauses (or before it
// does). A round in progress (the connection attempts) is not interrupted: cancellation is
// noticed at the next pause. The pauses follow `on.pace` on the loop: before every credential
// fetch (including fetches repeated after an API error, during which no connection is tried),
// and before every round when the agent does not fetch its configuration. The first pause is
// none. Events and error logs are stamped and paced on `clk`. `onFailure`, when given, is told
// of every round that found no connection. The token and `events` must outlive the task.
//
// With `local` credentials (given on the host, see common::ReadLocalCredentials) every round
// takes them in place of the service's answer, with the source "local", and the service is
// never asked: a failed round is reported as one with credentials entered for the host, and
// the rounds are paced as they are when the agent does not fetch its configuration.
template <class Conn>
loop::Task<std::optional<Connected<Conn>>> ConnectToDB(
    RoundsOn on, std::string dbType, chans::Chan<api_client::Event>& events,
    common::Endpoint defaultEndpoint, TryFunc<Conn> tryConnect, GetCredentialsFunc getCredentials,
    clock::Clock& clk = clock::Real(), RoundFailureObserver onFailure = {},
    std::optional<common::Endpoint> local = std::nullopt) {
  internal::ErasedTry erasedTry = [tryConnect = std::move(tryConnect)](common::Endpoint& e,
                                                                       const std::string& b) {
    return internal::erased<Conn>(tryConnect(e, b));
  };
  // Made before it is awaited: GCC 12 may destroy an argument of a coroutine twice when the
  // call is in the awaiting expression.
  loop::Task<std::optional<Connected<void>>> rounds = internal::connectRounds(
      std::move(on), std::move(dbType), events, std::move(defaultEndpoint), std::move(erasedTry),
      std::move(getCredentials), clk, std::move(onFailure), std::move(local));
  auto done = co_await std::move(rounds);
  if (!done) {
    co_return std::nullopt;
  }
  co_return Connected<Conn>{std::static_pointer_cast<Conn>(std::move(done->conn)),
                            std::move(done->endpoint)};
}

}  // namespace qz::metricagent
