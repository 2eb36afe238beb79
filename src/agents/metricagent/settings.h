#pragma once

// The agent's process-wide settings: the configuration set and the variables its options
// write. They are filled during start-up, before any task that reads them starts, and only
// read afterwards.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "api_client/api_client.h"
#include "config/config.h"

namespace re2 {
class RE2;
}

namespace qz::metricagent {

using namespace std::chrono_literals;

// The agent's program name and version.
inline constexpr const char* kName = "qz-redis-metrics";
inline constexpr const char* kVersion = "1.7.199";
inline constexpr const char* kDefaultConfigFiles =
    "/etc/orvasta/qz-redis-metrics.conf,/etc/orvasta/global.conf";

// The configuration set; the entry fills its identity before ConfigInit.
config::Config& Config();

// Option variables, with their defaults.
inline bool AggregatorUseBinProto = true;
inline int64_t sampleBatchSize = 0;
inline bool buildVersion = false;
inline std::chrono::nanoseconds FaultDuration = 15s;
inline std::chrono::nanoseconds FaultInterlude = 120s;
inline double robustnessRate = 1;
inline std::chrono::nanoseconds robustnessTimeout = 5s;
inline uint64_t HostID = 0;
inline std::string AggregatorURI = "127.0.0.1:8034";
inline std::string Binding;
inline std::string proxyUri;
inline std::string apiUri{api_client::kDefaultBaseURI};
inline bool overrideOsCerts = false;
inline std::string apiToken;
inline int64_t QueryObfuscation = 0;
inline bool license = false;
inline std::string LogDir = "/var/log/orvasta/";
inline std::string logType = "file";
inline int64_t logLevel = 4;
inline int64_t logMaxSize = 50;
inline int64_t logMaxBackups = 5;
inline std::string profiling;
inline bool fetchConfig = true;
inline bool helpSecret = false;
inline std::string lockDir = "/var/lock/orvasta";
inline std::string pidDir = "/var/run";
inline std::string RunDir = "/var/run/orvasta";
inline bool DisableSamplingText = false;
inline std::string queryCommentPattern;
inline std::string sampleTextWhitelist;
inline std::chrono::nanoseconds EventResendPeriod = 1h;
inline int64_t maxSampleMsgLength = 8192;
inline int64_t MaxSampleLength = 4096;
inline int64_t SampleRateLimit = 120;
inline double SampleInterval = 360;
inline double SampleMinFamilyTime = 1;
inline int64_t MaxSampleSlots = 7500;
inline int64_t MaxImportantSampleLength = 16384;

// Derived during start-up.
inline std::map<uint64_t, bool> SampleTextWhitelist;
inline bool SampleOnlyComments = false;
// The compiled "query-comment-pattern"; null when any comment qualifies ("*") or none is set.
inline std::shared_ptr<re2::RE2> CommentPattern;

}  // namespace qz::metricagent
