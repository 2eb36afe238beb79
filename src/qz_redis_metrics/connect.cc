#include "qz_redis_metrics/connect.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "agents/common/local_credentials.h"
#include "agents/metricagent/config_init.h"
#include "agents/metricagent/settings.h"
#include "agents/sys/ps/bindings.h"
#include "api_client/api_client.h"
#include "core/fd/ids.h"
#include "core/gofmt/quote.h"
#include "log/log.h"

namespace qz::redis_metrics {
namespace {

using common::Endpoint;
using common::EndpointValue;

constexpr std::chrono::seconds kNetTimeout(30);

// The endpoint as a literal with every key and value quoted:
// map[string]string{"host":"localhost", "pass":"****", "port":"6379"}.
std::string literal(const Endpoint& e) {
  std::string out = "map[string]string{";
  bool first = true;
  for (const auto& [k, v] : e) {
    if (!first) {
      out += ", ";
    }
    first = false;
    out += gofmt::Quote(k);
    out += ':';
    out += gofmt::Quote(v);
  }
  out += '}';
  return out;
}

// Runs a procedure when leaving the scope.
class OnScopeEnd {
 public:
  explicit OnScopeEnd(std::function<void()> f) : f_(std::move(f)) {}
  ~OnScopeEnd() {
    if (f_) {
      f_();
    }
  }
  OnScopeEnd(const OnScopeEnd&) = delete;
  OnScopeEnd& operator=(const OnScopeEnd&) = delete;

 private:
  std::function<void()> f_;
};

// Dials a connection of the pool and logs in, on the loop (the name look-up on `blocking`).
loop::Task<Result<std::unique_ptr<redis::Conn>>> dial(loop::Loop& loop,
                                                      loop::BlockingPool& blocking,
                                                      redis::Target target, std::string user,
                                                      std::shared_ptr<PoolAuth> auth) {
  OnScopeEnd restore(sys::ps::SetDefaultNetNamespace());
  const std::string password = co_await auth->Password(loop);
  const redis::DialOptions options{
      .connectTimeout = kNetTimeout, .readTimeout = kNetTimeout, .writeTimeout = kNetTimeout};
  auto conn = co_await redis::Dial(loop, blocking, target, options);
  if (!conn) {
    if (target.kind == redis::Target::Kind::kUnix &&
        conn.error().Message().ends_with(": permission denied")) {
      if (const std::string hint = SocketPermissionHint(target.address); !hint.empty()) {
        co_return Fail(conn.error().Message() + hint, conn.error().Kind());
      }
    }
    co_return conn;
  }
  if (!*conn) {
    co_return Fail("EOF", ErrorKind::kNetwork);
  }
  // An ACL user logs in with its name (its password may be empty: a user without one takes
  // any); without a user, AUTH goes only with a password.
  const bool login = !user.empty() || !password.empty();
  if (login) {
    loop::Task<Result<redis::Reply>> sent = user.empty()
                                                ? (*conn)->Do(loop, "AUTH", {password})
                                                : (*conn)->Do(loop, "AUTH", {user, password});
    auto reply = co_await std::move(sent);
    if (!reply) {
      auth->Observe(reply.error());
      conn->reset();
      co_return Fail(reply.error());
    }
    auth->Authenticated();
  }
  co_return WatchAuth(std::move(*conn), auth, !login);
}

loop::Task<std::optional<Error>> ping(loop::Loop& loop, redis::Conn& conn) {
  auto reply = co_await conn.Do(loop, "PING");
  if (!reply) {
    co_return reply.error();
  }
  co_return std::nullopt;
}

// A connection handed back less than a tick ago is checked without a command: a server that
// closed it since (a restart, an idle time-out, CLIENT KILL) has been seen closing by then.
// An older one is asked PING, which also finds a server that went away without a word.
constexpr std::chrono::seconds kQuietCheckWithin(1);

bool usedJustNow(clock::TimePoint lastUsed) {
  // The pool stamps its connections with the real clock.
  const auto idle = clock::Real().Now() - lastUsed;
  return idle >= std::chrono::nanoseconds::zero() && idle < kQuietCheckWithin;
}

loop::Task<std::optional<Error>> borrowCheck(loop::Loop& loop, redis::Conn& conn,
                                             clock::TimePoint lastUsed) {
  if (usedJustNow(lastUsed)) {
    co_return conn.CheckQuiet();
  }
  co_return co_await ping(loop, conn);
}

}  // namespace

std::string SocketGroupHint(const SocketAccess& access) {
  if (access.owner) {
    return {};
  }
  if (!access.inGroup) {
    return fmt::format(
        "; the socket's group is {0}, which the agent's user {1} is not in: add {1} to it "
        "(adduser {1} {0}) and restart the agent",
        access.group, access.user);
  }
  if ((access.mode & S_IWGRP) == 0) {
    return fmt::format(
        "; the socket's mode {:04o} does not let its group {} write to it (unixsocketperm 770 "
        "does)",
        access.mode & 07777, access.group);
  }
  return {};
}

std::string SocketPermissionHint(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return {};
  }
  const SocketAccess access{.group = fd::GroupName(st.st_gid),
                            .user = fd::UserName(::geteuid()),
                            .mode = static_cast<unsigned>(st.st_mode & 07777),
                            .owner = st.st_uid == ::geteuid(),
                            .inGroup = fd::HasGroup(st.st_gid)};
  return SocketGroupHint(access);
}

Endpoint defaultEndpoint() { return Endpoint{{"host", "localhost"}, {"port", "6379"}}; }

loop::Task<Result<std::shared_ptr<redis::Pool>>> getDB(Lanes lanes, Endpoint endpoint) {
  return getDB(lanes, std::move(endpoint), nullptr, clock::Real());
}

Result<redis::Target> TargetOf(const Endpoint& endpoint) {
  redis::Target target;
  const std::string socket = EndpointValue(endpoint, "socket");
  if (!socket.empty()) {
    target.kind = redis::Target::Kind::kUnix;
    target.address = socket;
    return target;
  }
  target.address = EndpointValue(endpoint, "host") + ":" + EndpointValue(endpoint, "port");
  const std::string tls = EndpointValue(endpoint, "tls");
  if (tls.empty() || tls == "false") {
    return target;
  }
  if (tls != "true") {
    // Never plain text by mistake: a value that is not understood fails the candidate.
    return Fail(fmt::format("tls: {} is neither true nor false", gofmt::ShowBounded(tls)));
  }
  redis::TlsOptions files;
  files.caFile = EndpointValue(endpoint, "tls-ca-file");
  files.certFile = EndpointValue(endpoint, "tls-cert-file");
  files.keyFile = EndpointValue(endpoint, "tls-key-file");
  files.serverName = EndpointValue(endpoint, "tls-server-name");
  auto config = redis::LoadTls(files);
  if (!config) {
    return Fail(config.error());
  }
  target.kind = redis::Target::Kind::kTls;
  target.tls = std::move(*config);
  return target;
}

loop::Task<Result<std::shared_ptr<redis::Pool>>> getDB(Lanes lanes, Endpoint endpoint,
                                                       PasswordFetch refetch, clock::Clock& clk) {
  log::Debugf("trying credentials: {}", literal(common::MaskPass(endpoint)));
  auto target = TargetOf(endpoint);
  if (!target) {
    co_return Fail(target.error());
  }
  const std::string user = EndpointValue(endpoint, "user");
  auto auth = std::make_shared<PoolAuth>(EndpointValue(endpoint, "pass"), std::move(refetch),
                                         &lanes.http, clk);

  auto pool = std::make_shared<redis::Pool>(
      [target = std::move(*target), user, auth](loop::Loop& loop, loop::BlockingPool& blocking) {
        return dial(loop, blocking, target, user, auth);
      },
      [](loop::Loop& loop, redis::Conn& conn, clock::TimePoint lastUsed) {
        return borrowCheck(loop, conn, lastUsed);
      },
      redis::PoolOptions{.maxIdle = 3, .idleTimeout = std::chrono::seconds(240)});

  // A borrow that cannot dial yields a connection whose every command fails with the dial
  // error, so the probe's PING reports it.
  std::unique_ptr<redis::Pooled> conn = co_await pool->Get(lanes.loop, lanes.local);
  std::optional<Error> probe = co_await ping(lanes.loop, *conn);
  conn->Release();
  if (probe) {
    pool->Close();
    co_return Fail(std::move(*probe));
  }
  // From here on a refused password is the pool's to recover from.
  auth->Arm();
  co_return pool;
}

loop::Task<metricagent::Attempt<redis::Pool>> tryConnecting(Lanes lanes, Endpoint& endpoint,
                                                            std::string binding) {
  return tryConnecting(endpoint, std::move(binding),
                       [lanes](const Endpoint& candidate) { return getDB(lanes, candidate); });
}

std::vector<Endpoint> Candidates(const Endpoint& endpoint, const std::string& binding) {
  const bool withUser = !EndpointValue(endpoint, "user").empty();
  Endpoint userless = endpoint;
  userless["user"] = "";
  std::vector<Endpoint> out;
  const auto append = [&out](std::vector<Endpoint> more) {
    out.insert(out.end(), std::make_move_iterator(more.begin()),
               std::make_move_iterator(more.end()));
  };
  // The server's socket first, with the same credentials as the host and port below.
  if (!EndpointValue(endpoint, "socket").empty()) {
    const Endpoint noAddress{{"host", ""}, {"port", ""}};
    if (withUser) {
      out.push_back(common::Variation(endpoint, noAddress));
    }
    append(common::credentialVariations(common::Variation(userless, noAddress), {""}, {""}));
  }
  Endpoint viaNetwork = endpoint;
  viaNetwork.erase("socket");
  userless.erase("socket");
  if (withUser) {
    append(common::PrioritizedEndpointVariations(viaNetwork, binding, {}, {}));
  }
  append(common::PrioritizedEndpointVariations(userless, binding, {""}, {""}));
  return out;
}

loop::Task<metricagent::Attempt<redis::Pool>> tryConnecting(Endpoint& endpoint, std::string binding,
                                                            PoolFactory factory) {
  endpoint["db"] = "";
  const std::vector<Endpoint> list = Candidates(endpoint, binding);
  std::vector<std::optional<Endpoint>> candidates(list.begin(), list.end());

  std::optional<Error> firstErr;
  for (size_t i = 0; i < candidates.size(); ++i) {
    if (!candidates[i]) {
      continue;
    }
    const Endpoint candidate = *candidates[i];
    auto pool = co_await factory(candidate);
    if (i == 0 && !pool) {
      firstErr = pool.error();
    }
    if (pool) {
      common::LogConnSuccess(candidate, i);
      co_return metricagent::Attempt<redis::Pool>{std::move(*pool), std::move(firstErr), candidate};
    }
    common::PruneEndpoints(candidates, i, pool.error());
    if (i == 0) {
      common::LogConnFailure(
          "connection failed for ",
          fmt::format("; will try up to {} variations to find usable connection parameters",
                      list.size() - 1),
          candidate, pool.error());
    } else {
      common::LogConnFailure(fmt::format("(variation {}) failed for ", i), "", candidate,
                             pool.error());
    }
  }
  if (!firstErr) {
    firstErr = Error("EOF");
  }
  co_return metricagent::Attempt<redis::Pool>{nullptr, std::move(firstErr), {}};
}

loop::Task<std::shared_ptr<redis::Pool>> connectToDB(Lanes lanes,
                                                     chans::Chan<api_client::Event>& events,
                                                     loop::CancelToken& cancel,
                                                     Endpoint* connectedTo,
                                                     metricagent::RoundFailureObserver onFailure,
                                                     std::optional<Endpoint> local) {
  std::shared_ptr<api_client::Client> client = metricagent::ApiClient();
  const metricagent::GetCredentialsFunc getCredentials = [client](uint64_t host,
                                                                  std::string_view type) {
    if (!client) {
      return api_client::ApiResult<api_client::StringMap>{
          .Err = Error("no API client to fetch credentials with")};
    }
    return client->Hosts.GetCredentials(host, type);
  };
  return connectToDB(lanes, events, cancel, getCredentials, clock::Real(), connectedTo,
                     std::move(onFailure), std::move(local));
}

loop::Task<std::shared_ptr<redis::Pool>> connectToDB(
    Lanes lanes, chans::Chan<api_client::Event>& events, loop::CancelToken& cancel,
    metricagent::GetCredentialsFunc getCredentials, clock::Clock& clk, Endpoint* connectedTo,
    metricagent::RoundFailureObserver onFailure, std::optional<Endpoint> local) {
  // The pool that connection discovery settles on asks the service again for the password
  // when the server starts refusing the one it has (when the agent fetches its configuration
  // from the service at all, and the credentials were not given on the host).
  PasswordFetch refetch;
  if (metricagent::Current().api.fetchConfig && !local) {
    refetch = [getCredentials]() -> std::optional<std::string> {
      auto result = getCredentials(metricagent::Current().host.HostID, kDbType);
      if (result.Err) {
        // With an answer, only its status: the text of an undecodable body may quote it.
        if (result.Response) {
          log::Printf("unable to fetch the Redis credentials again: HTTP {}",
                      result.Response->StatusCode);
        } else {
          log::Println("unable to fetch the Redis credentials again:", result.Err->Message());
        }
        return std::nullopt;
      }
      if (result.Data.empty()) {
        return std::nullopt;
      }
      return EndpointValue(result.Data, "pass");
    };
  }
  const PoolFactory factory = [lanes, refetch, &clk](const Endpoint& candidate) {
    return getDB(lanes, candidate, refetch, clk);
  };
  metricagent::TryFunc<redis::Pool> tryFunc = [&factory](Endpoint& e, const std::string& binding) {
    return tryConnecting(e, binding, factory);
  };
  // Made before it is awaited: GCC 12 destroys a temporary argument of a coroutine twice when
  // the call is in the awaiting expression.
  loop::Task<std::optional<metricagent::Connected<redis::Pool>>> rounds =
      metricagent::ConnectToDB<redis::Pool>(
          metricagent::RoundsOn{.loop = lanes.loop, .http = lanes.http, .cancel = cancel},
          std::string(kDbType), events, defaultEndpoint(), std::move(tryFunc),
          std::move(getCredentials), clk, std::move(onFailure), std::move(local));
  auto connected = co_await std::move(rounds);
  if (!connected) {
    co_return nullptr;
  }
  if (connectedTo != nullptr) {
    *connectedTo = connected->endpoint;
  }
  co_return std::move(connected->conn);
}

Result<std::optional<Endpoint>> LocalCredentials() {
  const std::optional<std::string> path = common::LocalCredentialsPath(
      std::getenv(std::string(common::kCredentialsDirectoryEnv).c_str()), metricagent::kName);
  if (!path) {
    return std::optional<Endpoint>();
  }
  return common::ReadLocalCredentials(*path);
}

}  // namespace qz::redis_metrics
