#include "qz_redis_metrics/entry.h"

#include "agents/metricagent/config_init.h"
#include "agents/metricagent/settings.h"
#include "qz_redis_metrics/build_info.h"

namespace qz::redis_metrics {

namespace {

void registerCollectorOptions() {
  config::Config& c = metricagent::Config();
  c.IntVar(infoFreq, "info-freq", infoFreq, "How frequently to capture INFO");
  c.IntVar(varsFreq, "vars-freq", varsFreq,
           "How frequently to capture SHOW VARIABLES and other settings");
}

}  // namespace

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

void configInit() {
  SetIdentity();
  registerCollectorOptions();
  metricagent::ConfigInit(BuildDescription());
  if (metricagent::SampleOnlyComments) {
    metricagent::DisableSamplingText = true;
  }
}

}  // namespace qz::redis_metrics
