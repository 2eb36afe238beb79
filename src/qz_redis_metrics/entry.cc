#include "qz_redis_metrics/entry.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "agents/metricagent/config_init.h"
#include "agents/metricagent/go_robust.h"
#include "agents/signals/signals.h"
#include "core/signals/signals.h"
#include "qz_redis_metrics/agent.h"

namespace qz::redis_metrics {

void SetIdentity() {
  config::Config& c = metricagent::Config();
  c.Name = metricagent::kName;
  c.Version = metricagent::kVersion;
  c.Synopsis = "the Orvasta agent that collects Redis server metrics";
  c.ConfigFile = metricagent::kDefaultConfigFiles;
  c.EnvPrefix = "QZ";
  c.Init();
}

void RegisterCollectorOptions() {
  config::Config& c = metricagent::Config();
  c.IntVar(infoFreq, "info-freq", infoFreq, "How frequently to capture INFO");
  c.IntVar(varsFreq, "vars-freq", varsFreq,
           "How frequently to capture SHOW VARIABLES and other settings");
  c.Hide({"extended-metrics"});
  c.BoolVar(extendedMetrics, "extended-metrics", extendedMetrics,
            "Collect the extended INFO metrics and state-change events");
}

void RegisterOptions() {
  RegisterCollectorOptions();
  metricagent::RegisterOptions();
}

void Run() {
  auto runtime = metricagent::Runtime::Start();
  if (!runtime) {
    std::fprintf(stderr, "%s\n", runtime.error().Message().c_str());
    std::fflush(stderr);
    std::_Exit(1);
  }
  metricagent::Runtime& rt = **runtime;
  rt.Loop().Post([&rt] {
    if (auto r = qz::signals::WatchStandardSignals(rt.Loop()); !r) {
      std::fprintf(stderr, "termination signals: %s\n", r.error().Message().c_str());
      std::fflush(stderr);
      std::_Exit(1);
    }
  });
  // Never destroyed: the process ends while its tasks run.
  auto* agent = new Agent(rt);
  agent->Start();
  // From here the main thread keeps the shutdown deadline and does nothing else.
  agents::signals::ServeTermination();
}

}  // namespace qz::redis_metrics
