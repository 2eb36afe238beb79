// The stall step inside the INFO collector, with a detector registered under a name of its
// own: against a real redis-server, begun faults reach the fault tracker and become fault
// files, ended ones reach the service API as "Redis Server Stall" events, and the samples
// count the ended faults.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "agents/afd/detector.h"
#include "agents/afd/tracker/tracker.h"
#include "agents/eventreporter/event_reporter.h"
#include "api_client/api_client.h"
#include "core/loop/loop.h"
#include "core/loop/task.h"
#include "qz_redis_metrics/info_collector.h"
#include "qz_redis_metrics/stall.h"
#include "support/collector_rig.h"
#include "support/fake_api.h"
#include "support/redis_server.h"

namespace qz::redis_metrics {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Reports a stall on its observations 5, 6 and 7 (counting from 1) with the severities 6, 9
// and 7, and nothing otherwise.
class ScriptedStall final : public afd::detector::Detector {
 public:
  std::optional<afd::Fault> Update(double, double) override {
    ++n_;
    const double severity = n_ == 5 ? 6 : n_ == 6 ? 9 : n_ == 7 ? 7 : 0;
    if (severity == 0) {
      return std::nullopt;
    }
    return afd::Fault{"stall", 0, severity, "scripted"};
  }

 private:
  int n_ = 0;
};

// Keeps every observation the stall step feeds it and reports nothing.
class RecordingStall final : public afd::detector::Detector {
 public:
  explicit RecordingStall(std::shared_ptr<std::vector<std::pair<double, double>>> seen)
      : seen_(std::move(seen)) {}
  std::optional<afd::Fault> Update(double throughput, double concurrency) override {
    seen_->emplace_back(throughput, concurrency);
    return std::nullopt;
  }

 private:
  std::shared_ptr<std::vector<std::pair<double, double>>> seen_;
};

// The detectors see the per-second rate of the running total of processed commands as the
// throughput (0 for the first reading, which has nothing to be compared with) and the
// server's instantaneous operation rate as the concurrency (0 when the sample has none).
// Other points, such as the connected clients, are not inputs.
TEST(StallStepTest, FeedsTheRateOfTheTotalAndTheOperationRate) {
  auto seen = std::make_shared<std::vector<std::pair<double, double>>>();
  afd::AddDetectorKind("recording-stall",
                       [seen](std::string_view) { return std::make_unique<RecordingStall>(seen); });
  StallAlerting stall(5);
  ASSERT_FALSE(stall.Registry().Register({"recording-stall"}));
  chans::Chan<api_client::Event> faultsToSend(1);
  chans::Chan<api_client::Event> events(1);
  struct Tick {
    uint32_t second;
    double total;               // redis.status.total_commands_processed
    std::optional<double> ops;  // redis.status.instantaneous_ops_per_sec
    double wantThroughput, wantConcurrency;
  };
  const Tick ticks[] = {
      {100, 1000, std::nullopt, 0, 0},
      {101, 1500, std::nullopt, 500, 0},
      {103, 1900, 150, 200, 150},  // two seconds later: the rate, not the difference
      {104, 1950, 40, 50, 40},
      {105, 200, std::nullopt, 0, 0},  // the server restarted: its total fell
  };
  for (const Tick& t : ticks) {
    SCOPED_TRACE(t.second);
    telemetry::Sample sample;
    sample.Host = 5;
    sample.Timestamp = ts::Ts(t.second);
    sample.Add("redis.status.connected_clients", 200, telemetry::kTypeGauge);
    if (t.ops) {
      sample.Add("redis.status.instantaneous_ops_per_sec", *t.ops, telemetry::kTypeGauge);
    }
    sample.Add("redis.status.total_commands_processed", t.total, telemetry::kTypeDerive);
    EXPECT_TRUE(stall.Step(sample, faultsToSend, events));
    ASSERT_FALSE(seen->empty());
    EXPECT_EQ(seen->back(), std::make_pair(t.wantThroughput, t.wantConcurrency));
  }
  EXPECT_EQ(seen->size(), std::size(ticks));
}

TEST(StallStepTest, FaultsBecomeFilesEventsAndCounts) {
  afd::AddDetectorKind("scripted-stall",
                       [](std::string_view) { return std::make_unique<ScriptedStall>(); });
  testing::RedisServer server;
  testing::FakeApi api;
  api.SetReply({.Status = 200, .Body = "{}"});
  const std::string dir = testing::TempDir("qz-stall-");

  testing::CollectorRig rig(server.Address());
  // The collector offers a begun fault without waiting; with room for one, the fault waits
  // for the tracker's recording loop however late that loop's thread starts it.
  chans::Chan<api_client::Event> faults(1);

  // The tracker's recording loop takes the begun faults, on a loop that a thread of its own
  // runs.
  afd::tracker::Tracker tracker;
  tracker.NotifyDir = dir;
  tracker.Interlude = 2min;
  tracker.FaultFileName = "qz-redis-metrics-%s.fault";
  tracker.AgentName = "qz-redis-metrics";
  chans::Chan<common::polytick::Tick> recordTicks(0);
  auto recordLoop = loop::Loop::Create();
  ASSERT_TRUE(recordLoop.has_value()) << recordLoop.error().Message();
  std::thread recorder([&] {
    loop::BlockOn(**recordLoop, tracker.RecordFaults(**recordLoop, recordTicks, faults));
  });

  // The event reporter posts the ended faults, on a loop of its own thread.
  auto client = api_client::NewClient("stall-token", {.BaseURI = api.BaseURI()});
  const eventreporter::EventClient post = [&client](const api_client::Event& e) {
    return client->Events.Create(e);
  };
  chans::Chan<common::polytick::Tick> reporterTicks(0);
  auto reporterLoop = loop::Loop::Create();
  ASSERT_TRUE(reporterLoop.has_value()) << reporterLoop.error().Message();
  loop::BlockingPool reporterPool(1);
  std::thread reporter([&] {
    loop::Loop& l = **reporterLoop;
    loop::BlockOn(
        l, eventreporter::ReportEvents(l, reporterPool, post, rig.events, reporterTicks, 1h));
  });

  auto state = checkin::Start("getStatus-stall-test");
  std::thread collector([&] {
    testing::OnOwnLoop([&](loop::Loop& l, loop::BlockingPool& p) {
      return getStatus(l, p, rig.samples, rig.events, faults, rig.ticks, rig.pool, *state,
                       InfoOptions{.host = 5, .faultDetectors = {"scripted-stall"}});
    });
  });
  const auto start = std::chrono::system_clock::now();
  for (int i = 0; i < 9; ++i) {
    rig.ticks.Send(start + std::chrono::seconds(i));
  }
  rig.ticks.Close();
  collector.join();

  // One begun fault, written by the tracker as a fault file while it lasted.
  faults.Close();
  recorder.join();
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(dir)) {
    files.push_back(entry.path());
  }
  ASSERT_EQ(files.size(), 1u);
  std::ifstream in(files[0]);
  const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto begun = api_client::UnmarshalEvent(content);
  ASSERT_TRUE(begun.has_value()) << content;
  EXPECT_EQ(files[0].filename(), "qz-redis-metrics-" + begun->UUID + ".fault");
  EXPECT_EQ(begun->Type, "Redis Server Stall");
  EXPECT_EQ(begun->Category, "scripted-stall");
  EXPECT_EQ(begun->Host, 5u);
  EXPECT_EQ(begun->Metric, "redis.status.total_commands_processed");
  EXPECT_EQ(begun->Level, "warn");
  EXPECT_EQ(begun->Duration, 1);
  EXPECT_EQ(begun->Score, 6);
  EXPECT_EQ(
      begun->Start,
      std::chrono::duration_cast<std::chrono::seconds>((start + 4s).time_since_epoch()).count());
  EXPECT_EQ(begun->Message, "Redis Server Stall - Duration 1.000000, Severity 6.000000");

  // The ended fault reaches the API with its final duration and severity.
  const auto posted = api.AwaitRequest(1, 10s);
  ASSERT_TRUE(posted.has_value());
  EXPECT_TRUE(posted->Path.ends_with("/events")) << posted->Path;
  EXPECT_THAT(posted->Body, HasSubstr("\"uuid\":\"" + begun->UUID + "\""));
  EXPECT_THAT(posted->Body,
              HasSubstr("\"message\":\"Redis Server Stall - Duration 3.000000, Severity "
                        "9.000000\""));
  rig.events.Close();
  reporter.join();

  // Only the sample of the tick on which the fault ended counts it.
  std::vector<double> counts;
  telemetry::Sample s;
  while (rig.samples.TryRecv(&s) == chans::RecvOutcome::kValue) {
    counts.push_back(s.Get("redis.status.orvasta_faults").Value);
  }
  EXPECT_EQ(counts, (std::vector<double>{0, 0, 0, 0, 0, 0, 0, 1, 0}));
  state->Exit();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace qz::redis_metrics
