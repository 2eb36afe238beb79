// One client shared by several tasks at once, as the agent's tasks share it.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api_client/api_client.h"
#include "support/fake_api.h"

namespace qz::api_client {
namespace {

TEST(ClientConcurrencyTest, TasksShareOneClient) {
  testing::FakeApi api;
  // The handler captures nothing, so requests handled at the same time have no state to share.
  api.SetHandler([](const testing::RecordedRequest& r) {
    return testing::FakeReply{.Body = r.Path.ends_with("/config") ? R"({"k":"v"})" : ""};
  });
  const auto client = NewClient(
      "tok", {.Transport = std::make_shared<http::LogTransport>(), .BaseURI = api.BaseURI()});
  constexpr int kTasks = 6;
  constexpr int kEach = 8;
  std::atomic<int> failures{0};
  std::vector<std::thread> tasks;
  for (int t = 0; t < kTasks; ++t) {
    // The task number is captured by value, since the loop changes t while the threads run. The
    // rest is captured by reference and outlives them because of the join below.
    tasks.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // The name is unique across tasks, such as "3-5" for call 5 of task 3, so a lost or
        // mixed-up body shows in the set below.
        const std::string id = std::to_string(t) + "-" + std::to_string(i);
        if (!client->Events.Create(Event{.UUID = id}).Ok()) {
          ++failures;
        }
        const auto config = client->Agents.GetConfig(static_cast<std::uint64_t>(t), id);
        if (!config.Ok() || config.Data.at("k") != "v") {
          ++failures;
        }
      }
    });
  }
  // The failures and the requests are read after the join, when no task can add to them any more.
  for (auto& t : tasks) {
    t.join();
  }
  EXPECT_EQ(failures.load(), 0);
  std::set<std::string> events;
  for (const auto& r : api.Requests()) {
    if (r.Path == "/api/v2/events") {
      events.insert(UnmarshalEvent(r.Body)->UUID);
    }
  }
  // Duplicates collapse in the set, so reaching 6 * 8 = 48 needs 48 different event bodies. The
  // config requests have other paths and are left out.
  EXPECT_EQ(events.size(), static_cast<std::size_t>(kTasks * kEach));
}

}  // namespace
}  // namespace qz::api_client
