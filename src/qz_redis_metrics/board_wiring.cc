#include "qz_redis_metrics/board_wiring.h"

#include <nlohmann/json.hpp>

#include "agents/checkin/task_health.h"
#include "agents/metricagent/settings.h"
#include "agents/status/board.h"
#include "agents/status/endpoint.h"
#include "api_client/api_client.h"
#include "core/sync/mutex.h"
#include "log/log.h"

namespace qz::redis_metrics {
namespace {

struct EndpointSlot {
  sync::Mutex mu;
  std::unique_ptr<status::Endpoint> endpoint QZ_GUARDED_BY(mu);
};

EndpointSlot& slot() {
  static EndpointSlot s;
  return s;
}

std::vector<status::TaskRow> taskRows() {
  const auto lastOk = checkin::LastOkTimes();
  std::vector<status::TaskRow> rows;
  for (const checkin::AgentTaskStatus& t : checkin::Tasks()) {
    status::TaskRow row{.name = t.Name, .state = t.Status, .updatedAt = t.Ts};
    if (auto it = lastOk.find(t.Name); it != lastOk.end()) {
      row.lastOk = it->second;
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace

void WatchApiErrors() {
  api_client::OnCallError = [](std::string_view method, std::string_view path, const Error& err) {
    status::Process().RecordApiError(std::string(method) + " " + std::string(path) + ": " +
                                          err.Message());
  };
}

void StartStatusEndpoint(std::shared_ptr<common::polytick::Ticker> ticker) {
  const metricagent::Settings& settings = metricagent::Current();
  status::Board& board = status::Process();
  board.SetIdentity(metricagent::kVersion, settings.host.HostID);
  board.AddSecret(settings.api.apiToken);
  board.AddSecret(settings.api.proxyUri);
  board.SetTasksSource(taskRows);
  board.SetTicksMissedSource([ticker] { return ticker->Dropped(); });

  status::EndpointOptions options{
      .path =
          status::SocketPath(settings.host.RunDir, metricagent::kName, settings.host.HostID)};
  auto endpoint = status::Endpoint::Start(std::move(options), [] {
    // Invalid UTF-8 in a recorded text is replaced rather than failing the reply.
    return status::ToJson(status::Process().Snap())
        .dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  });
  if (!endpoint) {
    log::Warnln("status endpoint not started:", endpoint.error().Message());
    return;
  }
  log::Debugln("status endpoint listening on", (*endpoint)->Path());
  EndpointSlot& s = slot();
  sync::MutexLock lock(s.mu);
  s.endpoint = std::move(*endpoint);
}

void StopStatusEndpoint() {
  std::unique_ptr<status::Endpoint> endpoint;
  {
    EndpointSlot& s = slot();
    sync::MutexLock lock(s.mu);
    endpoint = std::move(s.endpoint);
  }
  if (endpoint) {
    endpoint->Stop();
  }
}

aggregator::SampleObserver StatusSampleObserver() {
  return [](const telemetry::Sample& sample, bool delivered) {
    status::Process().RecordSample(sample.Timestamp, sample.GetNumMetrics(), delivered);
  };
}

void NoteRedisEndpoint(const common::Endpoint& endpoint) {
  status::Board& board = status::Process();
  board.AddSecret(common::EndpointValue(endpoint, "pass"));
  board.SetRedisEndpoint(endpoint);
}

}  // namespace qz::redis_metrics
