#include "qz_redis_metrics/agent_status.h"

#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "agents/checkin/task_health.h"
#include "agents/metricagent/settings.h"
#include "agents/status/board.h"
#include "agents/status/endpoint.h"
#include "api_client/api_client.h"
#include "core/gofmt/quote.h"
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
  std::mutex mu;
  std::unique_ptr<agentstatus::Endpoint> endpoint;  // guarded by mu
  // Set by the first StopStatusEndpoint. A stop request can come while start-up has not
  // yet opened the endpoint; one opened after it would outlive the shutdown hook and leave
  // its socket behind.
  bool stopped = false;  // guarded by mu
};

EndpointSlot& slot() {
  static EndpointSlot s;
  return s;
}

std::vector<agentstatus::TaskRow> taskRows() {
  const auto lastOk = checkin::LastOkTimes();
  std::vector<agentstatus::TaskRow> rows;
  for (const checkin::AgentTaskStatus& t : checkin::Tasks()) {
    agentstatus::TaskRow row{.name = t.Name, .state = t.Status, .updatedAt = t.Ts};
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
    agentstatus::Process().RecordApiError(text);
  };
}

void StartStatusEndpoint(std::shared_ptr<polytick::Ticker> ticker) {
  const metricagent::Settings& settings = metricagent::Current();
  agentstatus::Board& board = agentstatus::Process();
  board.SetIdentity(metricagent::kVersion, settings.host.HostID);
  board.AddSecret(settings.api.apiToken);
  board.AddSecret(settings.api.proxyUri);
  board.SetTasksSource(taskRows);
  board.SetTicksMissedSource([ticker] { return ticker->Dropped(); });

  {
    std::lock_guard<std::mutex> lock(slot().mu);
    if (slot().stopped) {
      return;
    }
  }
  agentstatus::EndpointOptions options{
      .path =
          agentstatus::SocketPath(settings.host.RunDir, metricagent::kName, settings.host.HostID)};
  auto endpoint = agentstatus::Endpoint::Start(std::move(options), [] {
    // Invalid UTF-8 in a recorded text is replaced rather than failing the reply.
    return agentstatus::ToJson(agentstatus::Process().Snap())
        .dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  });
  if (!endpoint) {
    log::Warnln("status endpoint not started:", endpoint.error().Message());
    return;
  }
  log::Debugln("status endpoint listening on", (*endpoint)->Path());
  {
    std::lock_guard<std::mutex> lock(slot().mu);
    if (!slot().stopped) {
      slot().endpoint = std::move(*endpoint);
      return;
    }
  }
  // The shutdown hook ran while the endpoint was being opened.
  (*endpoint)->Stop();
}

void StopStatusEndpoint() {
  std::unique_ptr<agentstatus::Endpoint> endpoint;
  {
    std::lock_guard<std::mutex> lock(slot().mu);
    slot().stopped = true;
    endpoint = std::move(slot().endpoint);
  }
  if (endpoint) {
    endpoint->Stop();
  }
}

aggregator::SampleObserver StatusSampleObserver() {
  return [](const telemetry::Sample& sample, bool delivered) {
    agentstatus::Process().RecordSample(sample.Timestamp, sample.GetNumMetrics(), delivered);
  };
}

void NoteRedisEndpoint(const common::Endpoint& endpoint) {
  agentstatus::Board& board = agentstatus::Process();
  board.AddSecret(common::EndpointValue(endpoint, "pass"));
  board.SetRedisEndpoint(common::LoggingDSN(endpoint));
}

metricagent::RoundFailureObserver ConnectErrorObserver() {
  return [](const common::Endpoint& endpoint, const Error& err) {
    agentstatus::Board& board = agentstatus::Process();
    board.AddSecret(common::EndpointValue(endpoint, "pass"));
    // The error may be the server's text: shown as it is when plain, else quoted and cut.
    board.RecordConnectError(fmt::format("{} with {}: {}", common::LoggingDSN(endpoint),
                                         common::ErrorTypeName(err),
                                         gofmt::ShowBounded(err.Message())));
  };
}

}  // namespace qz::redis_metrics
