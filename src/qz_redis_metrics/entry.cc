#include "qz_redis_metrics/entry.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agents/afd/tracker/tracker.h"
#include "agents/checkin/checkin.h"
#include "agents/checkin/task_health.h"
#include "agents/common/local_credentials.h"
#include "agents/common/polytick/polytick.h"
#include "agents/eventreporter/event_reporter.h"
#include "agents/metricagent/config_init.h"
#include "agents/metricagent/go_robust.h"
#include "agents/metricagent/samples/samples.h"
#include "agents/metricagent/settings.h"
#include "agents/metricagent/vars_sender.h"
#include "agents/signals/signals.h"
#include "agents/sys/missed_ticks.h"
#include "core/aggregator/sender.h"
#include "core/signals/signals.h"
#include "log/log.h"
#include "qz_redis_metrics/board_wiring.h"
#include "qz_redis_metrics/build_info.h"
#include "qz_redis_metrics/connect.h"
#include "qz_redis_metrics/fault_sender.h"
#include "qz_redis_metrics/info_collector.h"

namespace qz::redis_metrics {
namespace {

using namespace std::chrono_literals;

constexpr size_t kSamplesCapacity = 400;
constexpr size_t kEventsCapacity = 40;

// Handles the entry shares with the tasks it starts and with the shutdown hook; they live for
// the whole process.
struct Handles {
  std::shared_ptr<common::polytick::Ticker> oneSec;
  chans::Chan<int> sendToAggrExited{1};
  chans::Signal cancelConnectToDB;
  chans::Signal exitedConnectToDB;
  // Unbuffered: a fault is handed over only while the other side waits for it.
  chans::Chan<api_client::Event> faultsToSend{0};
  chans::Chan<api_client::Event> faultsReceived{0};
  afd::tracker::Tracker faultTracker;
  // Written and read only by the fault sender task; survives its restarts.
  clock::TimePoint lastFaultTrackerDetection{};
  metricagent::samples::CtsCloser connectToSnifferCloser;
  // The tasks the ticker paces and those that post to the service API. Shutdown stops them at
  // once, whatever each one waits on (a Redis reply, an HTTP call, a queue), so that none holds
  // up the draining of the samples queue. Used on the task loop's thread only.
  loop::Group stoppedAtShutdown;
  // The credentials given on the host, read once at start-up; none when not given.
  std::optional<common::Endpoint> localCredentials;
};

Handles& handles() {
  static Handles h;
  return h;
}

void registerCollectorOptions() {
  config::Config& c = metricagent::Config();
  c.IntVar(infoFreq, "info-freq", infoFreq, "How frequently to capture INFO");
  c.IntVar(varsFreq, "vars-freq", varsFreq,
           "How frequently to capture SHOW VARIABLES and other settings");
  c.Hide({"extended-metrics"});
  c.BoolVar(extendedMetrics, "extended-metrics", extendedMetrics,
            "Collect the extended INFO metrics and state-change events");
}

// Runs fn under a ticker subscription of the given name, unsubscribing when it returns.
template <class Fn>
void subscribed(const std::string& name, Fn&& fn) {
  auto sub = handles().oneSec->Subscribe(name);
  fn(sub->C());
  sub->Unsubscribe();
}

// The same for a task on the task loop: runs the coroutine fn(ticks) makes under a ticker
// subscription of the given name, unsubscribing when it ends.
template <class Fn>
loop::Task<void> subscribedTask(std::string name, Fn fn) {
  auto sub = handles().oneSec->Subscribe(name);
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

// The shutdown hook: stops the tasks in an order that hands every queued sample to the
// aggregator sender before it returns.
bool shutdownHook(const std::string& /*signal*/, agents::signals::ProgressSlot& progress) {
  Handles& h = handles();
  StopStatusEndpoint();
  chans::Signal connectionSevered;
  // The sniffer channel stops first, so that no reader is left to put into the sample queue
  // once it is closed; closing the queue then ends the sample sender.
  std::thread side([&h, &connectionSevered] {
    h.connectToSnifferCloser.Close();
    QuerySamples().Close();
    connectionSevered.Close();
  });
  progress.Store("oneSec");
  h.oneSec->Stop();
  h.cancelConnectToDB.Close();
  metricagent::TaskLoop().Post([&h] { h.stoppedAtShutdown.Stop(); });
  h.oneSec->FinishCh().Wait();
  Samples().Close();
  progress.Store("sendToAggrExited");
  h.sendToAggrExited.Recv();
  progress.Store("connectionSevered");
  connectionSevered.Wait();
  side.join();
  progress.Store("exitedConnectToDB");
  h.exitedConnectToDB.Wait();
  return true;
}

// The fault tracker record as the agent fills it: fault files live in the log directory.
void buildFaultTracker() {
  afd::tracker::Tracker& t = handles().faultTracker;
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
void startFaultServices() {
  Handles& h = handles();
  metricagent::GoRobust(
      []() -> loop::Task<void> {
        auto state = checkin::Start("sendFaults");
        checkin::ExitOnScopeEnd exit(state);
        Handles& hs = handles();
        co_await subscribedTask("sendFaults", [&](auto& ticks) {
          return sendFaults(metricagent::TaskLoop(), ticks, hs.faultsReceived,
                            metricagent::Current().fault.FaultDuration, InFault(),
                            hs.lastFaultTrackerDetection, *state);
        });
      },
      &handles().stoppedAtShutdown);
  // The tracker's own check-in entry stays in its started state for the life of the process.
  checkin::Start("faultTracker.Start");
  h.faultTracker.Start(metricagent::TaskLoop(), h.oneSec->Subscribe("faultTracker1"),
                       h.oneSec->Subscribe("faultTracker2"), h.faultsToSend, h.faultsReceived);
}

// The channel on which the sniffer hands over query samples, and the sender that posts them.
void startQuerySampleRelay(uint64_t host) {
  const common::comm::CommFunc collect = [](const std::shared_ptr<common::comm::Conn>& conn,
                                            chans::Signal&) {
    metricagent::samples::CollectQuerySamples(*conn, QuerySamples(), /*blocking=*/false);
    return common::comm::CommFuncExitcode::CommFuncRestart;
  };
  const metricagent::Settings& settings = metricagent::Current();
  handles().connectToSnifferCloser.Store(metricagent::samples::ConnectToSniffer(
      metricagent::TaskLoop(), {collect}, settings.host.RunDir, metricagent::Config().Name, host,
      [](std::function<loop::Task<void>()> make) { metricagent::GoRobust(std::move(make)); }));
  const metricagent::samples::PrivacyOptions privacy{
      .DisableSamplingText = settings.sampling.DisableSamplingText,
      .SampleTextWhitelist = settings.filters.SampleTextWhitelist,
      .SampleOnlyComments = settings.filters.SampleOnlyComments,
      .CommentPattern = settings.filters.CommentPattern};
  metricagent::GoRobust(
      [privacy]() -> loop::Task<void> {
        checkin::ExitOnScopeEnd exit(checkin::Start("sendQuerySamplesToAPI"));
        auto client = metricagent::ApiClient();
        const metricagent::samples::SamplesClient post = [client](const auto& batch) {
          return client->Queries.AddSamples(batch);
        };
        co_await subscribedTask("sendQuerySamplesToAPI", [&](auto& ticks) {
          return metricagent::samples::SendQuerySamplesToAPI(metricagent::TaskLoop(),
                                                             metricagent::BlockingCalls(),
                                                             QuerySamples(), ticks, post, privacy);
        });
      },
      &handles().stoppedAtShutdown);
}

void startCompanionServices() {
  Handles& h = handles();
  const uint64_t host = metricagent::Current().host.HostID;

  metricagent::GoRobust(
      [host]() -> loop::Task<void> {
        co_await subscribedTask("SendLoop", [host](auto& ticks) {
          return checkin::SendLoop(metricagent::TaskLoop(), metricagent::BlockingCalls(), host,
                                   ticks);
        });
      },
      &handles().stoppedAtShutdown);

  metricagent::GoRobust([host]() -> loop::Task<void> {
    checkin::ExitOnScopeEnd exit(checkin::Start("sys.GetMissedMultiticks"));
    auto dry = handles().oneSec->DrySubscribe("GetMissedMultiticks");
    // Subscribed before the ticker stopped, this task holds the shutdown hook back until it
    // has finished; subscribed after, the hook may already have closed the samples queue, and
    // the monitor's last sample would have nowhere to go.
    if (!handles().oneSec->Stopped()) {
      // The monitor's seconds come from a ticker of its own, which goes on after the shared
      // one stops. With the shared ticker's period and phase both are due at the same instant,
      // and the loop wakes once for the two.
      const StopOnScopeEnd seconds(common::polytick::New(metricagent::TaskLoop(), 1s, 1s));
      auto sub = seconds.ticker->Subscribe("GetMissedMultiticks");
      std::vector<std::shared_ptr<common::polytick::Ticker>> watched{handles().oneSec};
      co_await sys::GetMissedMultiticks(metricagent::TaskLoop(), Samples(), sub->C(), host,
                                        metricagent::Config().Name, std::move(watched));
    }
    dry->Unsubscribe();
  });

  // From here the sender's own exit token stands in for the one made at start-up. When the
  // shutdown hook has taken that token already, shutting down is under way: no sender starts,
  // and the entry goes on so that it can report that connecting has ended.
  int token = 0;
  if (h.sendToAggrExited.TryRecv(&token) != chans::RecvStatus::kValue) {
    return;
  }
  metricagent::GoRobust([]() -> loop::Task<void> {
    checkin::ExitOnScopeEnd exit(checkin::Start("aggregator.SendToAggregator"));
    // A run that ended in a crash left its exit token; the next run clears it so that the
    // token the shutdown hook waits for is the one of the final run.
    int stale = 0;
    handles().sendToAggrExited.TryRecv(&stale);
    const aggregator::Logger logger = [](std::string_view line) { log::Untagged(line); };
    loop::Task<Result<void>> sender =
        metricagent::Current().aggregator.AggregatorUseBinProto
            ? aggregator::SendGobsToAggregator(
                  metricagent::TaskLoop(), metricagent::LocalBlockingCalls(), Samples(),
                  &handles().sendToAggrExited, metricagent::Current().aggregator.AggregatorURI,
                  logger, clock::Real(), StatusSampleObserver())
            : aggregator::SendToAggregator(
                  metricagent::TaskLoop(), metricagent::LocalBlockingCalls(), Samples(),
                  &handles().sendToAggrExited, metricagent::Current().aggregator.AggregatorURI,
                  logger, clock::Real(), StatusSampleObserver());
    const Result<void> sent = co_await std::move(sender);
    if (!sent) {
      // The aggregator address is unusable (the sender has logged why): a configuration
      // error, so the agent ends with status 1 as it does for any other. Other tasks are
      // running: nothing is torn down under them.
      std::_Exit(1);
    }
  });

  eventreporter::ThrottleEventTypes().insert("Database Connection Error");
  metricagent::GoRobust(
      []() -> loop::Task<void> {
        checkin::ExitOnScopeEnd exit(checkin::Start("sendEvents"));
        auto client = metricagent::ApiClient();
        const eventreporter::EventClient post = [client](const api_client::Event& e) {
          return client->Events.Create(e);
        };
        co_await subscribedTask("sendEvents", [&post](auto& ticks) {
          return eventreporter::ReportEvents(metricagent::TaskLoop(), metricagent::BlockingCalls(),
                                             post, Events(), ticks,
                                             metricagent::Current().api.EventResendPeriod);
        });
      },
      &handles().stoppedAtShutdown);

  startFaultServices();
  startQuerySampleRelay(host);
}

// The collectors borrow from the Redis pool on the local lane, so that their dials never wait
// behind a request to the service API.
void startCollectors(const std::shared_ptr<redis::Pool>& pool) {
  const uint64_t host = metricagent::Current().host.HostID;
  metricagent::GoRobust(
      [pool, host]() -> loop::Task<void> {
        auto state = checkin::Start("getStatus");
        checkin::ExitOnScopeEnd exit(state);
        co_await subscribedTask("getStatus", [&](auto& ticks) {
          return getStatus(metricagent::TaskLoop(), metricagent::LocalBlockingCalls(), Samples(),
                           Events(), handles().faultsToSend, ticks, *pool, *state,
                           StatusOptions{.host = host,
                                         .infoFreq = infoFreq,
                                         .readAtStart = true,
                                         .extendedMetrics = extendedMetrics,
                                         .onStateChange = StateChangeObserver(),
                                         .onServerReading = ServerReadingObserver()});
        });
      },
      &handles().stoppedAtShutdown);
  metricagent::GoRobust(
      [pool, host]() -> loop::Task<void> {
        auto state = checkin::Start("getVariables");
        checkin::ExitOnScopeEnd exit(state);
        co_await subscribedTask("getVariables", [&](auto& ticks) {
          return getVariables(
              metricagent::TaskLoop(), metricagent::LocalBlockingCalls(), Vars(), Events(), ticks,
              *pool, *state,
              VariablesOptions{.host = host, .varsFreq = varsFreq, .inFault = &InFault()});
        });
      },
      &handles().stoppedAtShutdown);
  metricagent::GoRobust(
      [host]() -> loop::Task<void> {
        auto client = metricagent::ApiClient();
        const metricagent::ReportVariablesFunc report =
            [client](uint64_t h, const metricagent::VarsTable& vars) {
              return client->Hosts.ReportVariables(h, vars);
            };
        co_await metricagent::SendVarsToAPI(metricagent::TaskLoop(), metricagent::BlockingCalls(),
                                            Vars(), report, host);
      },
      &handles().stoppedAtShutdown);
}

// What connection discovery found: the pool, or none when shutdown cancelled it, and the
// endpoint that worked.
struct Discovered {
  std::shared_ptr<redis::Pool> pool;
  common::Endpoint endpoint;
};

Discovered discover() {
  Handles& h = handles();
  Discovered found;
  found.pool = connectToDB(Events(), h.cancelConnectToDB, &found.endpoint, ConnectErrorObserver(),
                           h.localCredentials);
  return found;
}

// Connection discovery blocks (its rounds dial, ask the service for credentials and pause
// between rounds) until a server answers or shutdown cancels it: one call on the local lane,
// after which the collectors start from the loop.
loop::Task<void> connectThenCollect() {
  const Discovered found = co_await loop::RunBlocking(
      metricagent::TaskLoop(), metricagent::LocalBlockingCalls(), [] { return discover(); });
  handles().exitedConnectToDB.Close();
  if (found.pool) {
    NoteRedisEndpoint(found.endpoint);
    startCollectors(found.pool);
  }
}

// Everything the agent does before its tasks carry on by themselves: the option set-up, the
// companion services, and the start of connection discovery. On the main thread, which then
// serves termination.
void startUp() {
  Handles& h = handles();
  h.oneSec = common::polytick::New(metricagent::TaskLoop(), 1s, 1s);
  h.sendToAggrExited.Send(1);
  metricagent::SignalHandler = shutdownHook;
  WatchApiErrors();
  // The status endpoint answers from the moment the options are known, before the first call
  // to the service; StartStatusEndpoint moves it if the stored configuration changed run-dir.
  metricagent::OnOptionsChecked = OpenStatusEndpointEarly;
  configInit();
  StartStatusEndpoint(h.oneSec);
  buildFaultTracker();
  startCompanionServices();
  metricagent::GoRobust(connectThenCollect);
}

}  // namespace

chans::Chan<telemetry::Sample>& Samples() {
  static chans::Chan<telemetry::Sample> q(kSamplesCapacity);
  return q;
}

chans::Chan<api_client::Event>& Events() {
  static chans::Chan<api_client::Event> q(kEventsCapacity);
  return q;
}

chans::Chan<Settings>& Vars() {
  static chans::Chan<Settings> q(0);
  return q;
}

metricagent::samples::SampleQueue& QuerySamples() {
  static metricagent::samples::SampleQueue q(metricagent::samples::kQuerySamplesCapacity);
  return q;
}

chans::AtomicBool& InFault() {
  static chans::AtomicBool f(false);
  return f;
}

void SetIdentity() {
  config::Config& c = metricagent::Config();
  c.Name = metricagent::kName;
  c.Version = metricagent::kVersion;
  c.Synopsis = "the Orvasta agent that collects Redis server metrics";
  c.ConfigFile = metricagent::kDefaultConfigFiles;
  c.EnvPrefix = "QZ";
  c.Init();
}

void RegisterOptions() {
  registerCollectorOptions();
  metricagent::RegisterOptions();
}

// Credentials given on the host are read once, as soon as logging is set up: a file that
// cannot be used stops the agent with a line naming it, before the companion services start.
void readLocalCredentials() {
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
  handles().localCredentials = std::move(*local);
}

void configInit() {
  SetIdentity();
  registerCollectorOptions();
  metricagent::ConfigInit(BuildDescription());
  if (metricagent::Current().filters.SampleOnlyComments) {
    metricagent::Current().sampling.DisableSamplingText = true;
  }
  readLocalCredentials();
}

void Run() {
  metricagent::StartTaskLoop();
  metricagent::TaskLoop().Post([] {
    if (auto r = qz::signals::WatchStandardSignals(metricagent::TaskLoop()); !r) {
      std::fprintf(stderr, "termination signals: %s\n", r.error().Message().c_str());
      std::fflush(stderr);
      std::_Exit(1);
    }
  });
  startUp();
  // From here the main thread keeps the shutdown deadline and does nothing else.
  agents::signals::ServeTermination();
}

}  // namespace qz::redis_metrics
