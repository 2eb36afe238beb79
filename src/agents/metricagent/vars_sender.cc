/*
 * Passes each received table to one blocking report call and turns its outcome into the task's
 * health; a failed table is dropped, so only a later successful one brings the health back to OK.
 */
#include "agents/metricagent/vars_sender.h"

#include "agents/checkin/task_health.h"
#include "core/gofmt/quote.h"
#include "core/loop/chan.h"
#include "log/log.h"

namespace qz::metricagent {
namespace {

constexpr const char* kTaskName = "sendVarsToAPI";

}  // namespace

loop::Task<void> SendVarsToAPI(loop::Loop& loop, loop::BlockingPool& pool,
                               chans::Chan<VarsTable>& vars, const ReportVariablesFunc& report,
                               uint64_t host) {
  checkin::Update(kTaskName, "Started", "");
  // Lives in the coroutine frame, so it runs however the task ends, even if destroyed while
  // suspended.
  const checkin::ExitOnScopeEnd exited(kTaskName);
  while (auto table = co_await loop::Recv(loop, vars)) {
    // Logged before the call below, which moves the table's contents away.
    log::Printf("sending {} variables to API", table->size());
    // The call owns its copy of the client and the table: it may outlive this frame.
    const auto result = co_await loop::RunBlocking(
        loop, pool,
        [](const ReportVariablesFunc& r, uint64_t h, const VarsTable& t) { return r(h, t); },
        report, host, std::move(*table));
    // Without an error, a response must be exactly 200: a 204 gives Error, while no response at
    // all counts as OK.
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
