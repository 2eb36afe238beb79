#include "qz_redis_metrics/board_wiring.h"

#include <atomic>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "agents/board/board.h"
#include "agents/board/endpoint.h"
#include "agents/checkin/task_health.h"
#include "agents/metricagent/settings.h"
#include "api_client/api_client.h"
#include "core/gofmt/quote.h"
#include "core/sync/mutex.h"
#include "log/log.h"

namespace qz::redis_metrics {
namespace {

// What an answer of HTTP 401 means to the agent, added to the board's text of the error and
// logged once when the refusals begin.
constexpr std::string_view kTokenRefused =
    "the service API refused the token given by the option api-token";

// Set while API calls keep failing with HTTP 401, so that the warning is logged once per run
// of such failures rather than once per call.
std::atomic<bool> tokenRefusedLogged{false};

struct EndpointSlot {
  sync::Mutex mu;
  std::unique_ptr<board::Endpoint> endpoint QZ_GUARDED_BY(mu);
  // Set by the first StopStatusEndpoint. A stop request can come while start-up has not
  // yet opened the endpoint; one opened after it would outlive the shutdown hook and leave
  // its socket behind.
  bool stopped QZ_GUARDED_BY(mu) = false;
};

EndpointSlot& slot() {
  static EndpointSlot s;
  return s;
}

std::vector<board::TaskRow> taskRows() {
  const auto lastOk = checkin::LastOkTimes();
  std::vector<board::TaskRow> rows;
  for (const checkin::AgentTaskStatus& t : checkin::Tasks()) {
    board::TaskRow row{.name = t.Name, .state = t.Status, .updatedAt = t.Ts};
    if (auto it = lastOk.find(t.Name); it != lastOk.end()) {
      row.lastOk = it->second;
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace

void WatchApiErrors() {
  api_client::OnCallError = [](std::string_view method, std::string_view path, const Error& err,
                               int statusCode) {
    std::string text = fmt::format("{} {}: {}", method, path, err.Message());
    if (statusCode == 401) {
      if (!tokenRefusedLogged.exchange(true)) {
        log::Warnf("{}: {}", kTokenRefused, text);
      }
      text += fmt::format(" ({})", kTokenRefused);
    } else {
      tokenRefusedLogged.store(false);
    }
    board::Process().RecordApiError(text);
  };
}

namespace {

// Fills what the board shows of the settings as they are now.
void fillIdentity() {
  const metricagent::Settings& settings = metricagent::Current();
  board::Board& board = board::Process();
  board.SetIdentity(metricagent::kVersion, settings.host.HostID);
  board.AddSecret(settings.api.apiToken);
  board.AddSecret(settings.api.proxyUri);
  board.SetTasksSource(taskRows);
}

// Opens the endpoint at the settings' path, unless it is open there already; one open
// elsewhere (the stored configuration changed run-dir) is closed once the new one listens.
// Before the instance lock is taken a failure is only a debug line: another instance of the
// same host ID may answer at the path, and the lock then ends this one with its own message;
// the open after the option set-up tries again and warns.
void openEndpoint(loop::Loop& loop, bool beforeLock) {
  const metricagent::Settings& settings = metricagent::Current();
  const std::string path =
      board::SocketPath(settings.host.RunDir, metricagent::kName, settings.host.HostID);
  std::unique_ptr<board::Endpoint> old;
  {
    sync::MutexLock lock(slot().mu);
    if (slot().stopped) {
      return;
    }
    if (slot().endpoint && slot().endpoint->Path() == path) {
      return;
    }
  }
  board::EndpointOptions options{.path = path};
  auto endpoint = board::Endpoint::Start(loop, std::move(options), [] {
    // Invalid UTF-8 in a recorded text is replaced rather than failing the reply.
    return board::ToJson(board::Process().Snap())
        .dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  });
  if (!endpoint) {
    if (beforeLock) {
      log::Debugln("status endpoint not started yet:", endpoint.error().Message());
    } else {
      log::Warnln("status endpoint not started:", endpoint.error().Message());
    }
    return;
  }
  log::Debugln("status endpoint listening on", (*endpoint)->Path());
  {
    sync::MutexLock lock(slot().mu);
    if (!slot().stopped) {
      old = std::exchange(slot().endpoint, std::move(*endpoint));
    }
  }
  if (old) {
    old->Stop();
    return;
  }
  if (*endpoint) {
    // The shutdown hook ran while the endpoint was being opened.
    (*endpoint)->Stop();
  }
}

}  // namespace

void OpenStatusEndpointEarly(loop::Loop& loop) {
  fillIdentity();
  if (metricagent::Current().api.fetchConfig) {
    board::Process().SetStartupWait("the configuration stored at the service API");
  }
  openEndpoint(loop, /*beforeLock=*/true);
}

void StartStatusEndpoint(loop::Loop& loop, std::shared_ptr<common::polytick::Ticker> ticker) {
  fillIdentity();
  board::Board& board = board::Process();
  board.SetTicksMissedSource([ticker] { return ticker->Dropped(); });
  board.SetStartupWait(std::nullopt);
  openEndpoint(loop, /*beforeLock=*/false);
}

void NoteLocalCredentials(std::string path) {
  board::Process().SetLocalCredentials(std::move(path));
}

void StopStatusEndpoint() {
  std::unique_ptr<board::Endpoint> endpoint;
  {
    sync::MutexLock lock(slot().mu);
    slot().stopped = true;
    endpoint = std::move(slot().endpoint);
  }
  if (endpoint) {
    endpoint->Stop();
  }
}

aggregator::SampleObserver StatusSampleObserver() {
  return [](const telemetry::Sample& sample, bool delivered) {
    board::Process().RecordSample(sample.Timestamp, sample.GetNumMetrics(), delivered);
  };
}

void NoteRedisEndpoint(const common::Endpoint& endpoint) {
  board::Board& board = board::Process();
  board.AddSecret(common::EndpointValue(endpoint, "pass"));
  board.SetRedisEndpoint(common::LoggingDSN(endpoint));
}

metricagent::RoundFailureObserver ConnectErrorObserver() {
  return [](const common::Endpoint& endpoint, const Error& err) {
    board::Board& board = board::Process();
    board.AddSecret(common::EndpointValue(endpoint, "pass"));
    // The error may be the server's text: shown as it is when plain, else quoted and cut.
    board.RecordConnectError(fmt::format("{} with {}: {}", common::LoggingDSN(endpoint),
                                         common::ErrorTypeName(err),
                                         gofmt::ShowBounded(err.Message())));
  };
}

std::function<void(const api_client::Event&)> StateChangeObserver() {
  return [](const api_client::Event& e) {
    board::Process().RecordStateChange(fmt::format("{}: {}", e.Type, e.Message));
  };
}

std::function<void(const ServerReading&)> ServerReadingObserver() {
  return [](const ServerReading& r) {
    board::ServerState state{.time = ts::Ts(r.t),
                             .role = r.role,
                             .link = r.link,
                             .replicas = {},
                             .persistence = r.persistence,
                             .usedMemory = r.usedMemory,
                             .maxMemory = r.maxMemory};
    for (const ServerReading::Replica& replica : r.replicas) {
      state.replicas.push_back({.name = replica.name,
                                .lagBytes = replica.lagBytes,
                                .lagSeconds = replica.lagSeconds,
                                .online = replica.online});
    }
    board::Process().RecordServerState(std::move(state));
  };
}

}  // namespace qz::redis_metrics
