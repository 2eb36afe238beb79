#pragma once

// The agent's process-wide settings: the configuration set, the variables its options write,
// and the values derived from them during start-up. They are filled during start-up, before
// any task that reads them starts, and only read afterwards; nothing guards them.
//
// The option variables are grouped by what they drive. Each member keeps the default its
// option shows on the usage screen; a quantity whose type does not say its unit carries the
// unit in its name (logMaxSizeMB, SampleIntervalSec, ...), while the option names stay as the
// user writes them. Tests put everything back to the defaults with ResetSettings.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "agents/metricagent/identity/identity.h"
#include "config/config.h"

namespace re2 {
class RE2;
}

namespace qz::metricagent {

// The agent's program name and version.
inline constexpr const char* kName = identity::kName;
inline constexpr const char* kVersion = identity::kVersion;
inline constexpr const char* kDefaultConfigFiles =
    "/etc/orvasta/qz-redis-metrics.conf,/etc/orvasta/global.conf";

// The configuration set; the entry fills its identity before ConfigInit.
config::Config& Config();

// The service's API base URL, the default of "api-uri".
std::string DefaultApiUri();

// Where this agent runs: its host, the server it watches and its directories.
struct HostSettings {
  uint64_t HostID = 0;                            // "host-id"; required
  std::string Binding;                            // "binding"; normalised during start-up
  std::string RunDir = identity::kDefaultRunDir;  // "run-dir"
  std::string lockDir = "/var/lock/orvasta";      // "lock-dir"
  std::string pidDir = "/var/run";                // "pid-dir"; no PID file is written
};

// The local aggregator the samples go to.
struct AggregatorSettings {
  bool AggregatorUseBinProto = true;             // "aggr-bin-proto"
  std::string AggregatorURI = "127.0.0.1:8034";  // "aggr-uri"
};

// The service API and what the agent exchanges with it.
struct ApiSettings {
  std::string apiUri = DefaultApiUri();  // "api-uri"
  std::string apiToken;                  // "api-token"; sensitive
  std::string proxyUri;                  // "proxy-uri"; sensitive (may carry credentials)
  bool overrideOsCerts = false;          // "override-os-certs"
  bool fetchConfig = true;               // "fetch-config"
  std::string profiling;                 // "profiling": <type>/<interval>
  std::chrono::nanoseconds EventResendPeriod = std::chrono::hours(1);  // "event-resend-period"
};

// The agent's own log.
struct LogSettings {
  std::string LogDir = "/var/log/orvasta/";  // "log-dir"; also the fault files' directory
  std::string logType = "file";              // "log-type": file, syslog or stderr
  int64_t logLevel = 4;                      // "log-level"
  int64_t logMaxSizeMB = 50;                 // "log-max-size", in units of 1,000,000 bytes
  int64_t logMaxBackups = 5;                 // "log-max-backups"; 0 keeps every backup
};

// The fault detection periods.
struct FaultSettings {
  std::chrono::nanoseconds FaultDuration = std::chrono::seconds(15);    // "fault-duration"
  std::chrono::nanoseconds FaultInterlude = std::chrono::seconds(120);  // "fault-interlude"
};

// The limits of the robust task runner.
struct RobustSettings {
  double robustnessRatePerSec = 1;  // "robust-rate": crashes allowed per second
  std::chrono::nanoseconds robustnessTimeout = std::chrono::seconds(5);  // "robust-timeout"
};

// The options that only print something and end the process.
struct InformationalSettings {
  bool buildVersion = false;  // "build-version"
  bool license = false;       // "license"
  bool helpSecret = false;    // "help-secret"
};

// The query samples relayed from the sniffer. Most of these are accepted for compatibility
// with sibling agents and read by nothing here.
struct SamplingSettings {
  bool DisableSamplingText = false;  // "disable-sampling-text"
  std::string queryCommentPattern;   // "query-comment-pattern": "", "*" or a regexp
  // The text of "sample-text-whitelist" as given; the parsed IDs are
  // SampleFilters::SampleTextWhitelist.
  std::string sampleTextWhitelistText;
  int64_t QueryObfuscation = 0;              // "query-obfuscation"
  int64_t sampleBatchSize = 0;               // "sample-batch-size"; deprecated
  int64_t maxSampleMsgLength = 8192;         // "max-sample-msg-length"
  int64_t MaxSampleLength = 4096;            // "max-sample-length"
  int64_t SampleRateLimitSec = 120;          // "sample-rate-limit"
  double SampleIntervalSec = 360;            // "sample-interval"
  double SampleMinFamilyTimeSec = 1;         // "sample-min-family-time"
  int64_t MaxSampleSlots = 7500;             // "max-sample-slots"
  int64_t MaxImportantSampleLength = 16384;  // "max-important-sample-length"
};

// The sample filters derived from the sampling options during start-up.
struct SampleFilters {
  // The query IDs of "sample-text-whitelist".
  std::map<uint64_t, bool> SampleTextWhitelist;
  // True when "query-comment-pattern" is set.
  bool SampleOnlyComments = false;
  // The compiled "query-comment-pattern"; null when any comment qualifies ("*") or none is set.
  std::shared_ptr<re2::RE2> CommentPattern;
};

// Every setting of the agent, by group.
struct Settings {
  HostSettings host;
  AggregatorSettings aggregator;
  ApiSettings api;
  LogSettings log;
  FaultSettings fault;
  RobustSettings robust;
  InformationalSettings info;
  SamplingSettings sampling;
  SampleFilters filters;
};

// The one set of settings of the process. The configuration set holds the addresses of its
// members, so the object is never replaced, only assigned.
Settings& Current();

// Puts every setting back to its default, for tests that change them. It does not touch the
// configuration set's own record of which options were set.
void ResetSettings();

}  // namespace qz::metricagent
