#include "agents/metricagent/vars_sender.h"

#include <gtest/gtest.h>

#include <thread>

#include "agents/checkin/task_health.h"

namespace qz::metricagent {
namespace {

TEST(SendVarsToAPITest, ReportsEachTableAndRecordsTheOutcome) {
  chans::Chan<VarsTable> vars(0);
  std::vector<std::pair<uint64_t, VarsTable>> reported;  // read after the sender ends
  // A table holding "fail" is refused by the service.
  auto report = [&](uint64_t host, const VarsTable& table) {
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
  std::thread sender([&] { SendVarsToAPI(vars, report, 42); });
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
}

}  // namespace
}  // namespace qz::metricagent
