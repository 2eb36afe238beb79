#include "agents/metricagent/connect_to_db.h"

#include <algorithm>
#include <cstddef>

#include <fmt/format.h>

#include "agents/checkin/task_health.h"
#include "agents/common/local_credentials.h"
#include "agents/common/logerr.h"
#include "agents/eventreporter/event_reporter.h"
#include "agents/metricagent/settings.h"
#include "core/uuid/rand.h"

namespace qz::metricagent::internal {
namespace {

using api_client::Event;

constexpr std::string_view kEventType = "Database Connection Error";

// The events of the rounds; Host, Start and UUID are filled when one is sent.
Event makeEvent(std::string_view level, std::string_view message) {
  Event e;
  e.Type = kEventType;
  e.Level = level;
  e.Message = message;
  return e;
}

const Event& standardCredentialsEvent() {
  static const Event e = makeEvent(
      "info", "Did not find any credentials for connecting to the database; using standard ones.");
  return e;
}
const Event& noCredentialsEvent() {
  static const Event e =
      makeEvent("warn", "Did not find any credentials for connecting to the database.");
  return e;
}
const Event& hostCredentialsEvent() {
  static const Event e =
      makeEvent("warn", "Could not connect to database using provided Host credentials: ");
  return e;
}
const Event& environmentCredentialsEvent() {
  static const Event e =
      makeEvent("warn", "Could not connect to database using provided Environment credentials: ");
  return e;
}

Event stamped(Event e, clock::Clock& clk) {
  e.Host = Current().host.HostID;
  // Whole seconds since the epoch, wrapping at 32 bits as every timestamp of the agent does.
  e.Start = static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(clk.Now().time_since_epoch()).count());
  e.UUID = uuid::Rand();
  return e;
}

std::string credentialType(const std::optional<api_client::ApiResponse>& response) {
  if (!response) {
    return {};
  }
  const auto it = response->Header.find(std::string(kCredentialTypeHeader));
  if (it == response->Header.end() || it->second.empty()) {
    return {};
  }
  return it->second.front();
}

// The credential fetch, on a thread of the HTTP pool.
api_client::ApiResult<std::map<std::string, std::string>> fetchCredentials(
    std::shared_ptr<const GetCredentialsFunc> getCredentials, uint64_t host, std::string dbType) {
  return (*getCredentials)(host, dbType);
}

}  // namespace

loop::Task<std::optional<Connected<void>>> connectRounds(
    RoundsOn on, std::string dbType, chans::Chan<api_client::Event>& events,
    common::Endpoint defaultEndpoint, ErasedTry tryConnect, GetCredentialsFunc getCredentials,
    clock::Clock& clk, RoundFailureObserver onFailure, std::optional<common::Endpoint> local) {
  std::shared_ptr<checkin::State> state = checkin::Start("connectToDB");
  checkin::ExitOnScopeEnd exitOnReturn(state);
  common::currentError reporter(std::chrono::seconds(600), true, "ConnectToDB:", clk);
  // Shared with a fetch under way, which owns what it uses.
  const auto fetch = std::make_shared<const GetCredentialsFunc>(std::move(getCredentials));
  // Counts the pauses; -1 until the first one, which does not wait at all.
  ptrdiff_t fetchCount = -1;
  std::optional<Event> lastFailure;

  // Pauses for the next delay of the pace; false when cancelled before or during the pause.
  const auto pause = [&]() -> loop::internal::Wait {
    std::chrono::milliseconds delay(0);
    if (fetchCount >= 0 && !on.pace.empty()) {
      const auto last = static_cast<ptrdiff_t>(on.pace.size()) - 1;
      delay = on.pace[static_cast<size_t>(std::min(fetchCount, last))];
    }
    ++fetchCount;
    return loop::Sleep(on.loop, delay, &on.cancel);
  };

  for (;;) {
    state->Unfinished(lastFailure ? lastFailure->UUID : "");
    std::optional<common::Endpoint> creds;
    const Event* failureEvent = &noCredentialsEvent();

    if (local) {
      // Given on the host: the service is not asked, and its answer would not count.
      if (!co_await pause()) {
        co_return std::nullopt;
      }
      creds = *local;
      (*creds)["source"] = std::string(common::kLocalCredentialSource);
      failureEvent = &hostCredentialsEvent();
    } else if (Current().api.fetchConfig) {
      std::optional<api_client::ApiResponse> response;
      // A 200 or 404 answer settles the question, even when the call failed otherwise (an
      // undecodable body): the round goes on without credentials. Any other status, and no
      // answer at all, is asked again after the next delay.
      while (!response || (response->StatusCode != 200 && response->StatusCode != 404)) {
        if (!co_await pause()) {
          co_return std::nullopt;
        }
        auto result = co_await loop::RunBlocking(on.loop, on.http, fetchCredentials, fetch,
                                                 Current().host.HostID, dbType);
        response = std::move(result.Response);
        if (!result.Err) {
          if (!result.Data.empty()) {
            creds = std::move(result.Data);
            (*creds)["source"] = credentialType(response);
            failureEvent = (*creds)["source"] == "environment" ? &environmentCredentialsEvent()
                                                               : &hostCredentialsEvent();
          }
          break;
        }
        if (!response) {
          reporter.Update(*result.Err);
        } else {
          reporter.Update(Error(fmt::format("HTTP {} can't get credentials: {}",
                                            response->StatusCode, result.Err->Message())));
        }
      }
    } else if (!co_await pause()) {
      // Without fetching there is no pause before a fetch; the rounds are paced (and can be
      // cancelled) all the same, so that a server that is down costs neither a busy loop
      // nor a shutdown that cannot finish.
      co_return std::nullopt;
    }

    common::Endpoint endpoint = creds ? *creds : defaultEndpoint;
    const std::string binding = Current().host.Binding;
    ErasedAttempt attempt = co_await tryConnect(endpoint, binding);
    if (attempt.conn) {
      if (!creds) {
        eventreporter::SendEvent(&events, stamped(standardCredentialsEvent(), clk));
      }
      state->Ok();
      co_return Connected<void>{std::move(attempt.conn), std::move(attempt.endpoint)};
    }

    const Error err = attempt.err ? *attempt.err : Error("EOF");
    if (onFailure) {
      onFailure(endpoint, err);
    }
    Event failure = *failureEvent;
    if (creds) {
      failure.Message += err.Message();
    }
    failure = stamped(std::move(failure), clk);
    eventreporter::SendEvent(&events, failure);
    lastFailure = std::move(failure);
  }
}

}  // namespace qz::metricagent::internal
