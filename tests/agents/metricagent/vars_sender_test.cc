#include "agents/metricagent/vars_sender.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "agents/checkin/task_health.h"
#include "core/loop/loop.h"
#include "core/loop/pool.h"
#include "core/loop/task.h"

namespace qz::metricagent {
namespace {

TEST(SendVarsToAPITest, ReportsEachTableAndRecordsTheOutcome) {
  auto made = loop::Loop::Create();
  ASSERT_TRUE(made) << made.error().Message();
  loop::Loop& lp = **made;
  loop::BlockingPool pool(1);
  chans::Chan<VarsTable> vars(0);
  std::atomic<int> reportsOnTheLoop{0};
  std::vector<std::pair<uint64_t, VarsTable>> reported;  // read after the sender ends
  // A table holding "fail" is refused by the service.
  const ReportVariablesFunc report = [&](uint64_t host, const VarsTable& table) {
    reportsOnTheLoop += lp.InLoopThread() ? 1 : 0;
    reported.emplace_back(host, table);
    api_client::ApiResult<void> r;
    if (table.contains("fail")) {
      r.Err = Error("HTTP Status Code: 500 Internal Server Error");
    } else {
      r.Response = api_client::ApiResponse{.StatusCode = 200, .Status = "200 OK", .Header = {},
                                           .Body = ""};
    }
    return r;
  };
  // The tables come from another thread, as the collector sends them.
  std::thread sender([&] { loop::BlockOn(lp, SendVarsToAPI(lp, pool, vars, report, 42)); });
  vars.Send({{"maxclients", "10000"}});
  vars.Send({{"a", "1"}});  // taken once the first report is done
  EXPECT_EQ(checkin::Get("sendVarsToAPI"), "OK");
  vars.Send({{"fail", "2"}});
  vars.Close();
  sender.join();
  EXPECT_EQ(checkin::Get("sendVarsToAPI"), "Exited");  // after an error
  ASSERT_EQ(reported.size(), 3u);
  EXPECT_EQ(reported[0].first, 42u);
  EXPECT_EQ(reported[0].second, (VarsTable{{"maxclients", "10000"}}));
  // The reports ran on the pool, never on the thread of the loop.
  EXPECT_EQ(reportsOnTheLoop.load(), 0);
}

}  // namespace
}  // namespace qz::metricagent
