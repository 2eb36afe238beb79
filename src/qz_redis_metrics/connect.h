#pragma once

// Getting into the Redis server: the pool factory that turns one candidate endpoint into a
// ready pool of tested connections, the try procedure that walks the candidates derived from
// one endpoint, and the connection rounds of the agent.
//
// Everything here runs as tasks on the agent's loop (Lanes): dials wait on the loop and block
// only for their name look-ups, on the local lane; the calls to the service API (credential
// fetches) block on the HTTP lane. connectToDB runs on the agent's task during start-up until a
// pool answers or the cancel token is cancelled. The pool it returns belongs to the caller, who
// shares it with the collectors for the life of the process. The password of an endpoint is
// sent to the server with AUTH and reaches no log line.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agents/common/endpoints.h"
#include "agents/metricagent/connect_to_db.h"
#include "api_client/event.h"
#include "core/chans/chans.h"
#include "core/clock/clock.h"
#include "core/error/error.h"
#include "core/loop/loop.h"
#include "core/loop/pool.h"
#include "core/loop/task.h"
#include "core/redis/redis.h"
#include "qz_redis_metrics/pool_auth.h"

namespace qz::redis_metrics {

// The database type under which the service stores this agent's credentials.
inline constexpr std::string_view kDbType = "redis";

// Where the connect path runs: the loop, the blocking pool kept for local calls (the name
// look-ups of dials), and the one of the calls to the service API (credential fetches). Both
// pools must outlive the pools made with them.
struct Lanes {
  loop::Loop& loop;
  loop::BlockingPool& local;
  loop::BlockingPool& http;
};

// The endpoint tried when the service has no credentials for the host.
common::Endpoint defaultEndpoint();

// TargetOf is how an endpoint reaches the server: its "socket" when set, else "host":"port",
// over TLS when "tls" is "true" (with the files and name of the "tls-..." keys, loaded here).
// A "tls" value other than "true", "false" or empty, and TLS files that cannot be used, are
// errors.
Result<redis::Target> TargetOf(const common::Endpoint& endpoint);

// getDB makes a pool for the endpoint's way in (TargetOf) and logs in with AUTH: "user" and
// "pass" when there is a user, else "pass" alone when it is not empty; a refusal fails the
// dial with the server's error reply. It probes the pool with PING. Connections are dialled
// with 30 s connect, read and write time-outs and tested each time they are borrowed again:
// one handed back less than a second ago (the last tick's) without a command
// (redis::Conn::CheckQuiet), an older one with PING. A pool whose probe fails is closed and
// its error returned.
loop::Task<Result<std::shared_ptr<redis::Pool>>> getDB(Lanes lanes, common::Endpoint endpoint);
// As above; once the probe has passed, a server that refuses the password makes the pool
// fetch it again with `refetch` on the HTTP lane (paced on `clk`) and dial new connections
// with a new one (see PoolAuth).
loop::Task<Result<std::shared_ptr<redis::Pool>>> getDB(Lanes lanes, common::Endpoint endpoint,
                                                       PasswordFetch refetch, clock::Clock& clk);

// Candidates lists what tryConnecting tries for an endpoint, in order: with a "socket", the
// socket first (with the user and password, then without the user, with and without the
// password); then the prioritized variations of host and port with the user and password,
// when there is a user; then those of the endpoint without a user, with and without its
// password (all that a server without users needs).
std::vector<common::Endpoint> Candidates(const common::Endpoint& endpoint,
                                         const std::string& binding);

// What the agent's user lacks on a Unix socket it may not connect to, as SocketPermissionHint
// reads it from the socket and the process.
struct SocketAccess {
  std::string group;     // the socket's group, by name (its number when it has none)
  std::string user;      // the agent's user, by name (its number when it has none)
  unsigned mode = 0;     // the socket's permission bits
  bool owner = false;    // the agent's user owns the socket
  bool inGroup = false;  // the agent's user is in the socket's group (as the process started)
};

// SocketGroupHint is the advice appended to a "permission denied" of a socket: the group to
// join when the agent's user is not in the socket's group (the agent takes its groups when it
// starts, so it must be restarted), or that the group may not write to the socket; empty when
// neither explains the refusal.
std::string SocketGroupHint(const SocketAccess& access);

// SocketPermissionHint looks up the socket at `path` and the process's user and groups, and
// gives SocketGroupHint for them; empty when the socket cannot be looked up.
std::string SocketPermissionHint(const std::string& path);

// Makes a pool for a candidate endpoint, as getDB does.
using PoolFactory = std::function<loop::Task<Result<std::shared_ptr<redis::Pool>>>(
    const common::Endpoint& endpoint)>;

// tryConnecting empties the endpoint's "db" (Redis has none), then tries its Candidates,
// skipping candidates that an earlier failure pruned, until one gives a pool. The attempt
// carries the first candidate's error (also when a later one worked) and the candidate that
// worked; "EOF" when there was no candidate at all. The endpoint must outlive the task.
loop::Task<metricagent::Attempt<redis::Pool>> tryConnecting(Lanes lanes, common::Endpoint& endpoint,
                                                            std::string binding);
// As above with another pool factory than getDB.
loop::Task<metricagent::Attempt<redis::Pool>> tryConnecting(common::Endpoint& endpoint,
                                                            std::string binding,
                                                            PoolFactory factory);

// connectToDB runs the connection rounds with the agent's API client and the default
// endpoint; the pool, or null when `cancel` was cancelled while the rounds paused. When
// `connectedTo` is given, the endpoint that worked is stored there; `onFailure` is told of
// every round that failed. With `local` credentials (given on the host) every round uses them
// and the service is never asked for credentials, neither by the rounds nor later by the pool.
// The token and `connectedTo` must outlive the task.
loop::Task<std::shared_ptr<redis::Pool>> connectToDB(
    Lanes lanes, chans::Chan<api_client::Event>& events, loop::CancelToken& cancel,
    common::Endpoint* connectedTo = nullptr, metricagent::RoundFailureObserver onFailure = {},
    std::optional<common::Endpoint> local = std::nullopt);
// As above, fetching credentials with `getCredentials` and stamping events on `clk`. The pool
// fetches them again the same way when the server later refuses its password.
loop::Task<std::shared_ptr<redis::Pool>> connectToDB(
    Lanes lanes, chans::Chan<api_client::Event>& events, loop::CancelToken& cancel,
    metricagent::GetCredentialsFunc getCredentials, clock::Clock& clk,
    common::Endpoint* connectedTo = nullptr, metricagent::RoundFailureObserver onFailure = {},
    std::optional<common::Endpoint> local = std::nullopt);

// LocalCredentials reads the credentials given to the agent on its host: the file named after
// the agent in the directory of CREDENTIALS_DIRECTORY. Nothing when the variable is unset,
// there is no such file or it holds an empty object; an error naming the file otherwise
// (see common::ReadLocalCredentials).
Result<std::optional<common::Endpoint>> LocalCredentials();

}  // namespace qz::redis_metrics
