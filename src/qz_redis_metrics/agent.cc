#include "qz_redis_metrics/agent.h"

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agents/checkin/checkin.h"
#include "agents/checkin/task_health.h"
#include "agents/common/local_credentials.h"
#include "agents/eventreporter/event_reporter.h"
#include "agents/metricagent/config_init.h"
#include "agents/metricagent/settings.h"
#include "agents/metricagent/vars_sender.h"
#include "agents/sys/missed_ticks.h"
#include "core/aggregator/sender.h"
#include "core/loop/chan.h"
#include "core/loop/group.h"
#include "core/loop/task.h"
#include "log/log.h"
#include "qz_redis_metrics/board_wiring.h"
#include "qz_redis_metrics/build_info.h"
#include "qz_redis_metrics/connect.h"
#include "qz_redis_metrics/entry.h"
#include "qz_redis_metrics/fault_sender.h"
#include "qz_redis_metrics/info_collector.h"

namespace qz::redis_metrics {
namespace {

using namespace std::chrono_literals;

constexpr size_t kSamplesCapacity = 400;
constexpr size_t kEventsCapacity = 40;

// Runs the task that fn(ticks) makes under a subscription of the given name to the ticker,
// unsubscribing when it ends.
template <class Fn>
loop::Task<void> subscribedTask(std::shared_ptr<common::polytick::Ticker> ticker, std::string name,
                                Fn fn) {
  auto sub = ticker->Subscribe(name);
  co_await fn(sub->C());
  sub->Unsubscribe();
}

// StopOnScopeEnd stops a ticker on every way out of the scope that holds it: a ticker of the
// loop runs until it is stopped, and a task restarted after a crash makes a fresh one.
struct StopOnScopeEnd {
  explicit StopOnScopeEnd(std::shared_ptr<common::polytick::Ticker> t) : ticker(std::move(t)) {}
  ~StopOnScopeEnd() { ticker->Stop(); }
  StopOnScopeEnd(const StopOnScopeEnd&) = delete;
  StopOnScopeEnd& operator=(const StopOnScopeEnd&) = delete;

  const std::shared_ptr<common::polytick::Ticker> ticker;
};

// The tasks, each a coroutine whose inputs are its parameters: what the agent owns is passed
// by reference (the agent outlives every task), the rest by value.

loop::Task<void> sendFaultsTask(loop::Loop& loop, std::shared_ptr<common::polytick::Ticker> oneSec,
                                chans::Chan<api_client::Event>& faultsReceived,
                                chans::AtomicBool& inFault, clock::TimePoint& lastDetection) {
  auto state = checkin::Start("sendFaults");
  checkin::ExitOnScopeEnd exit(state);
  co_await subscribedTask(std::move(oneSec), "sendFaults", [&](auto& ticks) {
    return sendFaults(loop, ticks, faultsReceived, metricagent::Current().fault.FaultDuration,
                      inFault, lastDetection, *state);
  });
}

loop::Task<void> sendQuerySamplesTask(loop::Loop& loop, loop::BlockingPool& pool,
                                      std::shared_ptr<common::polytick::Ticker> oneSec,
                                      metricagent::samples::SampleQueue& querySamples,
                                      metricagent::samples::PrivacyOptions privacy) {
  checkin::ExitOnScopeEnd exit(checkin::Start("sendQuerySamplesToAPI"));
  auto client = metricagent::ApiClient();
  const metricagent::samples::SamplesClient post = [client](const auto& batch) {
    return client->Queries.AddSamples(batch);
  };
  co_await subscribedTask(std::move(oneSec), "sendQuerySamplesToAPI", [&](auto& ticks) {
    return metricagent::samples::SendQuerySamplesToAPI(loop, pool, querySamples, ticks, post,
                                                       privacy);
  });
}

loop::Task<void> checkInTask(loop::Loop& loop, loop::BlockingPool& pool,
                             std::shared_ptr<common::polytick::Ticker> oneSec, uint64_t host) {
  co_await subscribedTask(std::move(oneSec), "SendLoop",
                          [&](auto& ticks) { return checkin::SendLoop(loop, pool, host, ticks); });
}

loop::Task<void> missedTicksTask(loop::Loop& loop, std::shared_ptr<common::polytick::Ticker> oneSec,
                                 chans::Chan<telemetry::Sample>& samples, uint64_t host) {
  checkin::ExitOnScopeEnd exit(checkin::Start("sys.GetMissedMultiticks"));
  auto dry = oneSec->DrySubscribe("GetMissedMultiticks");
  // Subscribed before the ticker stopped, this task holds shutdown back until it has finished;
  // subscribed after, shutdown may already have closed the samples queue, and the monitor's
  // last sample would have nowhere to go.
  if (!oneSec->Stopped()) {
    // The monitor's seconds come from a ticker of its own, which goes on after the shared one
    // stops. With the shared ticker's period and phase both are due at the same instant, and
    // the loop wakes once for the two.
    const StopOnScopeEnd seconds(common::polytick::New(loop, 1s, 1s));
    auto sub = seconds.ticker->Subscribe("GetMissedMultiticks");
    std::vector<std::shared_ptr<common::polytick::Ticker>> watched{oneSec};
    co_await sys::GetMissedMultiticks(loop, samples, sub->C(), host, metricagent::Config().Name,
                                      std::move(watched));
  }
  dry->Unsubscribe();
}

loop::Task<void> aggregatorSenderTask(loop::Loop& loop, loop::BlockingPool& pool,
                                      chans::Chan<telemetry::Sample>& samples) {
  checkin::ExitOnScopeEnd exit(checkin::Start("aggregator.SendToAggregator"));
  const aggregator::Logger logger = [](std::string_view line) { log::Untagged(line); };
  const metricagent::AggregatorSettings& settings = metricagent::Current().aggregator;
  loop::Task<Result<void>> sender =
      settings.AggregatorUseBinProto
          ? aggregator::SendGobsToAggregator(loop, pool, samples, nullptr, settings.AggregatorURI,
                                             logger, clock::Real(), StatusSampleObserver())
          : aggregator::SendToAggregator(loop, pool, samples, nullptr, settings.AggregatorURI,
                                         logger, clock::Real(), StatusSampleObserver());
  const Result<void> sent = co_await std::move(sender);
  if (!sent) {
    // The aggregator address is unusable (the sender has logged why): a configuration error,
    // so the agent ends with status 1 as it does for any other. Other tasks are running:
    // nothing is torn down under them.
    std::_Exit(1);
  }
}

loop::Task<void> sendEventsTask(loop::Loop& loop, loop::BlockingPool& pool,
                                std::shared_ptr<common::polytick::Ticker> oneSec,
                                chans::Chan<api_client::Event>& events) {
  checkin::ExitOnScopeEnd exit(checkin::Start("sendEvents"));
  auto client = metricagent::ApiClient();
  const eventreporter::EventClient post = [client](const api_client::Event& e) {
    return client->Events.Create(e);
  };
  co_await subscribedTask(std::move(oneSec), "sendEvents", [&](auto& ticks) {
    return eventreporter::ReportEvents(loop, pool, post, events, ticks,
                                       metricagent::Current().api.EventResendPeriod);
  });
}

loop::Task<void> getStatusTask(loop::Loop& loop, loop::BlockingPool& local,
                               std::shared_ptr<common::polytick::Ticker> oneSec,
                               std::shared_ptr<redis::Pool> pool,
                               chans::Chan<telemetry::Sample>& samples,
                               chans::Chan<api_client::Event>& events,
                               chans::Chan<api_client::Event>& faultsToSend, uint64_t host) {
  auto state = checkin::Start("getStatus");
  checkin::ExitOnScopeEnd exit(state);
  co_await subscribedTask(std::move(oneSec), "getStatus", [&](auto& ticks) {
    return getStatus(loop, local, samples, events, faultsToSend, ticks, *pool, *state,
                     InfoOptions{.host = host,
                                 .infoFreq = infoFreq,
                                 .readAtStart = true,
                                 .extendedMetrics = extendedMetrics,
                                 .onStateChange = StateChangeObserver(),
                                 .onServerReading = ServerReadingObserver()});
  });
}

loop::Task<void> getVariablesTask(loop::Loop& loop, loop::BlockingPool& local,
                                  std::shared_ptr<common::polytick::Ticker> oneSec,
                                  std::shared_ptr<redis::Pool> pool, chans::Chan<Settings>& vars,
                                  chans::Chan<api_client::Event>& events,
                                  chans::AtomicBool& inFault, uint64_t host) {
  auto state = checkin::Start("getVariables");
  checkin::ExitOnScopeEnd exit(state);
  co_await subscribedTask(std::move(oneSec), "getVariables", [&](auto& ticks) {
    return getVariables(loop, local, vars, events, ticks, *pool, *state,
                        VariablesOptions{.host = host, .varsFreq = varsFreq, .inFault = &inFault});
  });
}

loop::Task<void> sendVarsTask(loop::Loop& loop, loop::BlockingPool& pool,
                              chans::Chan<Settings>& vars, uint64_t host) {
  auto client = metricagent::ApiClient();
  const metricagent::ReportVariablesFunc report = [client](uint64_t h,
                                                           const metricagent::VarsTable& table) {
    return client->Hosts.ReportVariables(h, table);
  };
  co_await metricagent::SendVarsToAPI(loop, pool, vars, report, host);
}

// Stops the sniffer's channel, then closes the queue it fills; the holder leaves its gate when
// both are done.
loop::Task<void> severSniffer(loop::Loop& loop, metricagent::samples::CtsCloser& closer,
                              metricagent::samples::SampleQueue& queue,
                              [[maybe_unused]] loop::Gate::Holder in) {
  co_await closer.Close(loop);
  queue.Close();
}

}  // namespace

Agent::Agent(metricagent::Runtime& runtime)
    : runtime_(runtime),
      samples_(kSamplesCapacity),
      events_(kEventsCapacity),
      querySamples_(metricagent::samples::kQuerySamplesCapacity) {}

loop::Task<bool> Agent::shutdown(std::shared_ptr<agents::signals::ProgressSlot> progress) {
  StopStatusEndpoint();
  // The sniffer channel stops first, so that no reader is left to put into the sample queue
  // once it is closed; closing the queue then ends the sample sender. It stops beside the
  // steps below, which do not wait for it until "connectionSevered".
  loop::Gate severed;
  loop::Spawn(loop(),
              severSniffer(loop(), connectToSnifferCloser_, querySamples_, *severed.Enter()));

  progress->Store("oneSec");
  oneSec_->Stop();
  cancelConnectToDB_.Cancel();
  stoppedAtShutdown_.Stop();
  co_await loop::Select(loop(), oneSec_->FinishCh().RecvCase());
  samples_.Close();
  progress->Store("sendToAggrExited");
  co_await aggregatorSender_.Close(loop());
  progress->Store("connectionSevered");
  co_await severed.Close(loop());
  progress->Store("exitedConnectToDB");
  co_await connecting_.Close(loop());
  co_return true;
}

// The fault tracker record as the agent fills it: fault files live in the log directory.
void Agent::buildFaultTracker() {
  afd::tracker::Tracker& t = faultTracker_;
  t.NotifyDir = metricagent::Current().log.LogDir;
  t.Interlude = metricagent::Current().fault.FaultInterlude;
  t.FaultFileName = std::string(metricagent::kName) + "-%s.fault";
  t.Host = metricagent::Current().host.HostID;
  t.AgentName = metricagent::kName;
  t.GiveUp = metricagent::GiveUp;
  // Said once here; the tracker's own warnings name the failing call at every tick.
  if (const auto problem = afd::tracker::NotifyDirProblem(t.NotifyDir)) {
    log::Warnln(*problem);
  }
}

// The fault sender, then the fault tracker, whose Start spawns its two loops on the task loop.
void Agent::startFaultServices() {
  runtime_.GoRobust(
      [this] {
        return sendFaultsTask(loop(), oneSec_, faultsReceived_, inFault_,
                              lastFaultTrackerDetection_);
      },
      &stoppedAtShutdown_);
  // The tracker's own check-in entry stays in its started state for the life of the process.
  checkin::Start("faultTracker.Start");
  faultTracker_.Start(loop(), oneSec_->Subscribe("faultTracker1"),
                      oneSec_->Subscribe("faultTracker2"), faultsToSend_, faultsReceived_);
}

// The channel on which the sniffer hands over query samples, and the sender that posts them.
void Agent::startQuerySampleRelay(uint64_t host) {
  const common::comm::CommFunc collect = [this](const std::shared_ptr<common::comm::Conn>& conn,
                                                chans::Signal&) {
    metricagent::samples::CollectQuerySamples(*conn, querySamples_, /*blocking=*/false);
    return common::comm::CommFuncExitcode::CommFuncRestart;
  };
  const metricagent::Settings& settings = metricagent::Current();
  connectToSnifferCloser_.Store(metricagent::samples::ConnectToSniffer(
      loop(), {collect}, settings.host.RunDir, metricagent::Config().Name, host,
      [this](std::function<loop::Task<void>()> make) { runtime_.GoRobust(std::move(make)); }));
  const metricagent::samples::PrivacyOptions privacy{
      .DisableSamplingText = settings.sampling.DisableSamplingText,
      .SampleTextWhitelist = settings.filters.SampleTextWhitelist,
      .SampleOnlyComments = settings.filters.SampleOnlyComments,
      .CommentPattern = settings.filters.CommentPattern};
  runtime_.GoRobust(
      [this, privacy] {
        return sendQuerySamplesTask(loop(), runtime_.BlockingCalls(), oneSec_, querySamples_,
                                    privacy);
      },
      &stoppedAtShutdown_);
}

// From here the sender's runner holds its gate. When shutdown has closed the gate already,
// shutting down is under way and no sender starts.
void Agent::startAggregatorSender() {
  runtime_.GoRobust(
      [this] { return aggregatorSenderTask(loop(), runtime_.LocalBlockingCalls(), samples_); },
      nullptr, &aggregatorSender_);
}

void Agent::startCompanionServices() {
  const uint64_t host = metricagent::Current().host.HostID;
  runtime_.GoRobust(
      [this, host] { return checkInTask(loop(), runtime_.BlockingCalls(), oneSec_, host); },
      &stoppedAtShutdown_);
  runtime_.GoRobust([this, host] { return missedTicksTask(loop(), oneSec_, samples_, host); });
  startAggregatorSender();
  eventreporter::ThrottleEventTypes().insert("Database Connection Error");
  runtime_.GoRobust(
      [this] { return sendEventsTask(loop(), runtime_.BlockingCalls(), oneSec_, events_); },
      &stoppedAtShutdown_);
  startFaultServices();
  startQuerySampleRelay(host);
}

// The collectors borrow from the Redis pool on the local lane, so that their dials never wait
// behind a request to the service API.
void Agent::startCollectors(const std::shared_ptr<redis::Pool>& pool) {
  const uint64_t host = metricagent::Current().host.HostID;
  runtime_.GoRobust(
      [this, pool, host] {
        return getStatusTask(loop(), runtime_.LocalBlockingCalls(), oneSec_, pool, samples_,
                             events_, faultsToSend_, host);
      },
      &stoppedAtShutdown_);
  runtime_.GoRobust(
      [this, pool, host] {
        return getVariablesTask(loop(), runtime_.LocalBlockingCalls(), oneSec_, pool, vars_,
                                events_, inFault_, host);
      },
      &stoppedAtShutdown_);
  runtime_.GoRobust(
      [this, host] { return sendVarsTask(loop(), runtime_.BlockingCalls(), vars_, host); },
      &stoppedAtShutdown_);
}

// Connection discovery is a task on the loop: its dials wait there (their name look-ups on the
// local lane), its credential fetches run on the HTTP lane, and shutdown cancels it at a pause
// between rounds. The collectors then start from the loop. It holds the connecting gate until
// it has ended.
loop::Task<void> Agent::connectThenCollect() {
  std::optional<loop::Gate::Holder> in = connecting_.Enter();
  if (!in) {
    co_return;
  }
  const Lanes lanes{
      .loop = loop(), .local = runtime_.LocalBlockingCalls(), .http = runtime_.BlockingCalls()};
  common::Endpoint endpoint;
  // Made before it is awaited: GCC 12 destroys a temporary argument of a coroutine twice when
  // the call is in the awaiting expression.
  loop::Task<std::shared_ptr<redis::Pool>> rounds = connectToDB(
      lanes, events_, cancelConnectToDB_, &endpoint, ConnectErrorObserver(), localCredentials_);
  // None when shutdown cancelled the rounds.
  const std::shared_ptr<redis::Pool> pool = co_await std::move(rounds);
  in.reset();
  if (pool) {
    NoteRedisEndpoint(endpoint);
    startCollectors(pool);
  }
}

// Credentials given on the host are read once, as soon as logging is set up: a file that
// cannot be used stops the agent with a line naming it, before the companion services start.
void Agent::readLocalCredentials() {
  auto local = LocalCredentials();
  if (!local) {
    log::Fatal(local.error());
  }
  if (*local) {
    const std::optional<std::string> path = common::LocalCredentialsPath(
        std::getenv(std::string(common::kCredentialsDirectoryEnv).c_str()), metricagent::kName);
    log::Printf(
        "using the Redis credentials given on the host in {}; the service is not asked "
        "for them",
        path.value_or(""));
    NoteLocalCredentials(path.value_or(""));
  }
  localCredentials_ = std::move(*local);
}

void Agent::configInit() {
  SetIdentity();
  RegisterCollectorOptions();
  metricagent::ConfigInit(
      runtime_, BuildDescription(),
      metricagent::StartHooks{
          // The status endpoint answers from the moment the options are known, before the
          // first call to the service; StartStatusEndpoint moves it if the stored
          // configuration changed run-dir.
          .onOptionsChecked = [this] { OpenStatusEndpointEarly(loop()); },
          .shutdown = [this](std::string, std::shared_ptr<agents::signals::ProgressSlot> progress)
              -> loop::Task<bool> { return shutdown(std::move(progress)); },
      });
  if (metricagent::Current().filters.SampleOnlyComments) {
    metricagent::Current().sampling.DisableSamplingText = true;
  }
  readLocalCredentials();
}

// Everything the agent does before its tasks carry on by themselves: the option set-up, the
// companion services, and the start of connection discovery.
void Agent::Start() {
  oneSec_ = common::polytick::New(loop(), 1s, 1s);
  WatchApiErrors();
  configInit();
  StartStatusEndpoint(loop(), oneSec_);
  buildFaultTracker();
  startCompanionServices();
  runtime_.GoRobust([this] { return connectThenCollect(); });
}

}  // namespace qz::redis_metrics
