#pragma once

// Connection rounds: how an agent finds its way into the database server on its host. Each
// round asks the service for the credentials stored for the host (when the agent fetches its
// configuration from the service), hands them, or the agent's default endpoint when there
// are none, to the agent's own try procedure, and reports a failed round as an event. Rounds
// repeat with growing delays until the try procedure yields a connection or the agent is told
// to stop.
//
// ConnectToDB runs on the calling task and blocks it; its health is reported as
// "connectToDB". It reads the settings HostID, fetchConfig and Binding, which are
// written before start-up ends. The connection handle it returns belongs to the caller.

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

// An agent's try procedure: given an endpoint (which it may change) and the binding text.
template <class Conn>
using TryFunc =
    std::function<Attempt<Conn>(common::Endpoint& endpoint, const std::string& binding)>;

// Told of every round whose try procedure gave no connection: the endpoint handed to it (as
// the procedure left it) and the error of its first candidate ("EOF" when it gave none). Runs
// on the rounds' task; the endpoint holds the password in clear.
using RoundFailureObserver =
    std::function<void(const common::Endpoint& endpoint, const Error& err)>;

// A made connection and the endpoint it used.
template <class Conn>
struct Connected {
  std::shared_ptr<Conn> conn;
  common::Endpoint endpoint;
};

namespace internal {

using ErasedAttempt = Attempt<void>;
using ErasedTry = TryFunc<void>;

std::optional<Connected<void>> connectRounds(
    std::string_view dbType, chans::Chan<api_client::Event>& events,
    const common::Endpoint& defaultEndpoint, chans::Signal& cancel, const ErasedTry& tryConnect,
    const GetCredentialsFunc& getCredentials, clock::Clock& clk,
    const RoundFailureObserver& onFailure, const std::optional<common::Endpoint>& local);

}  // namespace internal

// ConnectToDB runs rounds until `tryConnect` yields a connection, and returns it with the
// endpoint it used; nothing when `cancel` is closed while a round waits. A round in progress
// (the connection attempts) is not interrupted: cancellation is noticed before the next wait.
// The waits follow cnxRetryDelay on `clk`: before every credential fetch (including fetches
// repeated after an API error, during which no connection is tried), and before every round
// when the agent does not fetch its configuration. The first wait is none. `onFailure`, when
// given, is told of every round that found no connection.
//
// With `local` credentials (given on the host, see common::ReadLocalCredentials) every round
// takes them in place of the service's answer, with the source "local", and the service is
// never asked: a failed round is reported as one with credentials entered for the host, and
// the rounds are paced as they are when the agent does not fetch its configuration.
template <class Conn>
std::optional<Connected<Conn>> ConnectToDB(
    std::string_view dbType, chans::Chan<api_client::Event>& events,
    const common::Endpoint& defaultEndpoint, chans::Signal& cancel, const TryFunc<Conn>& tryConnect,
    const GetCredentialsFunc& getCredentials, clock::Clock& clk = clock::Real(),
    const RoundFailureObserver& onFailure = {},
    const std::optional<common::Endpoint>& local = std::nullopt) {
  const internal::ErasedTry erased = [&tryConnect](common::Endpoint& e, const std::string& b) {
    Attempt<Conn> a = tryConnect(e, b);
    return internal::ErasedAttempt{std::move(a.conn), std::move(a.err), std::move(a.endpoint)};
  };
  auto done = internal::connectRounds(dbType, events, defaultEndpoint, cancel, erased,
                                      getCredentials, clk, onFailure, local);
  if (!done) {
    return std::nullopt;
  }
  return Connected<Conn>{std::static_pointer_cast<Conn>(std::move(done->conn)),
                         std::move(done->endpoint)};
}

}  // namespace qz::metricagent
