#include "agents/metricagent/vars_sender.h"

#include "agents/checkin/task_health.h"
#include "core/gofmt/quote.h"
#include "log/log.h"

namespace qz::metricagent {
namespace {

constexpr const char* kTaskName = "sendVarsToAPI";

}  // namespace

void SendVarsToAPI(chans::Chan<VarsTable>& vars, const ReportVariablesFunc& report, uint64_t host) {
  checkin::Update(kTaskName, "Started", "");
  const checkin::ExitOnScopeEnd exited(kTaskName);
  while (auto table = vars.Recv()) {
    log::Printf("sending {} variables to API", table->size());
    const auto result = report(host, *table);
    if (!result.Ok()) {
      checkin::Update(kTaskName, "Error", "");
      log::Warnln("error sending variables:", result.Err->Message());
    } else if (result.Response && result.Response->StatusCode != 200) {
      checkin::Update(kTaskName, "Error", "");
      log::Warnln("error sending variables:", result.Response->StatusCode,
                  gofmt::ShowBounded(result.Response->Status));
    } else {
      checkin::Update(kTaskName, "OK", "");
    }
  }
}

}  // namespace qz::metricagent
