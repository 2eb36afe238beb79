/*
 * Turns option values into the agent's running settings and brings the process up around them. Two
 * process-wide objects carry the state: the option set returned by Config() and the variables in
 * Current(), which RegisterOptions ties together so that parsing writes straight into the
 * settings. ConfigInit drives everything in a fixed order, because later steps read what earlier
 * ones wrote: the API client needs the parsed token, and logging and the lock name need the values
 * left after the stored configuration is applied. Calls that may run later on other threads are
 * packed as closures that own their inputs.
 */
#include "agents/metricagent/config_init.h"

#include <sched.h>
#include <sys/types.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include <fmt/format.h>
#include <re2/re2.h>

#include "agents/checkin/checkin.h"
#include "agents/common/netsetup/netsetup.h"
#include "agents/metricagent/go_robust.h"
#include "agents/metricagent/license.h"
#include "agents/metricagent/settings.h"
#include "agents/options/options.h"
#include "agents/prof/prof.h"
#include "agents/sys/locking/locking.h"
#include "agents/sys/ps/bindings.h"
#include "api_client/api_client.h"
#include "core/digest/digest.h"
#include "core/digest/tag_delimiters.h"
#include "core/fd/io.h"
#include "core/gofmt/quote.h"
#include "core/strings/strings.h"
#include "log/log.h"

namespace qz::metricagent {
namespace {

// The option "tag-delimiters": its value goes straight to the digest scanner, which refuses
// a value that does not name both delimiters.
class TagDelimitersValue : public config::Value {
 public:
  Result<void> Set(std::string_view text) override { return digest::SetTagDelimiters(text); }
  std::string String() const override { return digest::TagDelimiters(); }
};

// A function-local static, so the reference that RegisterOptions hands to the option set stays
// valid until the process ends.
TagDelimitersValue& tagDelimitersValue() {
  static TagDelimitersValue v;
  return v;
}

// Serves both as the instance lock's name and as the name passed to syslog. It reads the host ID
// at the moment of the call, so it is of use only after the options are parsed: a program named
// "agent" on host 42 gives "agent_42".
std::string lockName() { return fmt::format("{}_{}", Config().Name, Current().host.HostID); }

// The value shown for a sensitive option in the configuration report.
constexpr std::string_view kMasked = "****";

// Returns the slot itself, so setUpApi can fill it; until then it holds null. The helpers below
// copy the pointer into their closures, which keeps the client alive as long as a closure does.
std::shared_ptr<api_client::Client>& apiClient() {
  static std::shared_ptr<api_client::Client> client;
  return client;
}

// The configuration the files held that this run goes without: files that could not be read
// and keys that name no option. Logged once, as soon as the log is set up, or before a FATAL
// line that comes earlier, since what was left out may be why start-up fails.
void logUnusedConfig() {
  static bool logged = false;
  if (logged) {
    return;
  }
  // Set before anything is written. ConfigInit reaches this function on its normal path and before
  // several fatal lines, and whichever call comes first is the one that reports.
  logged = true;
  const config::Config& c = Config();
  for (const std::string& unread : c.UnreadFiles()) {
    log::Warnln("configuration file not read:", unread);
  }
  const auto& unknown = c.UnknownKeys();
  if (unknown.empty()) {
    return;
  }
  // One group of names per file, in the order the files were read.
  std::string names;
  // Closes a group when the next key comes from a different file. Keys a and b from x.cnf followed
  // by c from y.cnf give: "a", "b" in x.cnf; "c" in y.cnf. Only neighbours are compared, so a
  // file's keys have to be adjacent to share one group.
  for (size_t i = 0; i < unknown.size(); ++i) {
    names += gofmt::Quote(unknown[i].Name);
    // The end-of-list test has to come first: it keeps unknown[i + 1] from being read past the
    // last element.
    if (i + 1 == unknown.size() || unknown[i + 1].File != unknown[i].File) {
      names += " in " + unknown[i].File;
      if (i + 1 < unknown.size()) {
        names += "; ";
      }
    } else {
      names += ", ";
    }
  }
  log::Warnln("ignoring configuration keys that are not options:", names);
}

// Whether a source set the option, as opposed to its default being in use.
bool isSet(std::string_view name) {
  bool set = false;
  // The callback has no way to end the visit, so the result is accumulated: once a name has
  // matched, later options cannot turn it back to false.
  Config().Visit([&](const config::Flag& f) { set = set || f.Name() == name; });
  return set;
}

// Points the API client at the service and builds the transport every API call goes through.
void setUpApi() {
  // Runs before applyStoredConfig, which needs the client, and therefore also before setUpLogging:
  // a bad proxy is reported while the log-type option has not yet taken effect.
  const Settings& s = Current();
  api_client::BaseURI = s.api.apiUri;
  apiClient() = api_client::NewClient(s.api.apiToken);
  if (auto ok = common::netsetup::NetSetup(s.api.proxyUri, s.api.overrideOsCerts); !ok) {
    logUnusedConfig();
    log::Fatal("bad proxy: ", ok.error().Message());
  }
}

// The calls start-up hands to the tasks that talk to the service, each bound to the one
// client; empty before the client is made.
checkin::CreateEventFunc createEventCall() {
  std::shared_ptr<api_client::Client> client = apiClient();
  // Gives back an empty function instead of a closure around a null client, so calling code can
  // test the result before using it. The two helpers below do the same.
  if (!client) {
    return {};
  }
  return [client](const api_client::Event& e) { return client->Events.Create(e); };
}

checkin::CheckInFunc checkInCall() {
  std::shared_ptr<api_client::Client> client = apiClient();
  if (!client) {
    return {};
  }
  return [client](uint64_t host, std::string_view agent, const api_client::AgentStatus& status) {
    return client->Agents.CheckIn(host, agent, status);
  };
}

prof::SendProfileFunc sendProfileCall() {
  std::shared_ptr<api_client::Client> client = apiClient();
  if (!client) {
    return {};
  }
  return [client](uint64_t host, std::string_view agent, std::string_view profileType,
                  std::string_view bytes) {
    return client->Agents.SendProfile(host, agent, profileType, bytes);
  };
}

// Fills in the client for ApplyStoredConfig. Unlike the three helpers above it does not test for
// null, so setUpApi must have run first.
void applyStoredConfig() {
  ApplyStoredConfig([client = apiClient()](uint64_t host, std::string_view agent) {
    return client->Agents.GetConfig(host, agent);
  });
}

// The handler receives copies of the host ID and the event call instead of references into the
// settings, so a later change to those does not reach it. The runtime is used by reference and has
// to outlive the handling.
void handleTermination(Runtime& runtime, agents::signals::ShutdownProc shutdown) {
  const Settings& s = Current();
  const uint64_t host = s.host.HostID;
  agents::signals::HandleStandardSignals(agents::signals::Handler{
      .name = Config().Name,
      .version = Config().Version.String(),
      .sendShutdownEvent =
          [createEvent = createEventCall(), host](const std::string& message) {
            checkin::SendShutdownEvent(createEvent, host, message);
          },
      .lane = &runtime.TerminationCalls(),
      .shutdown = std::move(shutdown),
      .loop = &runtime.Loop(),
  });
}

// Needs the client that setUpApi makes. The result is empty when fetch-config is off, and
// AnnounceStart passes over an empty call.
std::function<void()> reportConfigCall() {
  return ReportConfigCall([client = apiClient()](uint64_t host, std::string_view agent,
                                                 const api_client::ConfigData& data) {
    return client->Agents.ReportConfig(host, agent, data);
  });
}

// The profile task on the task loop; its uploads go on the service API's lane.
loop::Task<void> profile(loop::Loop& loop, loop::BlockingPool& pool, prof::SendProfileFunc send,
                         uint64_t host, std::string name, std::string option) {
  // The host, the strings and the send function are coroutine parameters taken by value, so they
  // live in the frame while the task is suspended. The loop and the pool are references and must
  // outlive the task.
  const Result<void> ended =
      co_await prof::Profile(loop, pool, std::move(send), host, std::move(name), std::move(option));
  log::Println(ended ? std::string("profiling ended") : ended.error().Message());
}

void startProfiling(Runtime& runtime) {
  const Settings& s = Current();
  if (s.api.profiling.empty()) {
    return;
  }
  // The closure passes copies of its captures and moves nothing out, so it can be called again and
  // still start a complete profile task.
  runtime.GoRobust([&runtime, send = sendProfileCall(), host = s.host.HostID, name = Config().Name,
                    option = s.api.profiling] {
    return profile(runtime.Loop(), runtime.BlockingCalls(), send, host, name, option);
  });
}

// The configuration report, the first check-in and the startup event go out in that order on
// a task of the task loop, so that nothing else of start-up waits for the service to answer.
void announceStart(Runtime& runtime, const std::string& buildDescription) {
  const config::Config& c = Config();
  const uint64_t host = Current().host.HostID;
  const std::string version = c.Version.String();
  // Hands over the check-in function before the task below is started, because the second of the
  // queued calls is checkin::Send.
  checkin::Setup(c.Name, version, buildDescription, checkInCall());
  auto startup = std::make_shared<StartupCalls>();
  startup->calls.push_back(reportConfigCall());
  startup->calls.push_back([host] { checkin::Send(host); });
  startup->calls.push_back([createEvent = createEventCall(), host, name = c.Name, version] {
    checkin::SendStartupEvent(createEvent, host, name, version);
  });
  // The closure holds the shared call list and hands the same one to each task it makes, so the
  // position reached in the list survives the task.
  runtime.GoRobust([&runtime, startup] {
    return AnnounceStart(runtime.Loop(), runtime.BlockingCalls(), startup);
  });
}

// As the aggregator client chooses its transport for an address: a path is a local stream
// socket, anything else a UDP address.
bool isStreamAddress(std::string_view uri) { return !uri.empty() && uri.front() == '/'; }

// Has to follow applyStoredConfig, since the log options may come from the service. The type is
// compared exactly: "File" is as illegal as an unknown word.
void setUpLogging() {
  const Settings& s = Current();
  if (s.log.logType == "file") {
    const std::string path = LogFilePath(s.log.LogDir, Config().Name, s.host.HostID);
    // The size option counts megabytes of 1,000,000 bytes, so 100 becomes 100,000,000. A value of
    // 0 stays 0, which the option's help text gives as the way to disable rotation.
    auto used = log::UseLogfile(
        path, logfile::Options{.MaxSize = s.log.logMaxSizeMB * 1'000'000,
                               .MaxBackups = static_cast<int>(s.log.logMaxBackups)});
    if (!used) {
      logUnusedConfig();
      log::Fatalln(used.error().Message());
    }
    options::LogStdStreams();
  } else if (s.log.logType == "stderr") {
    // The log stays on standard error.
  } else if (s.log.logType == "syslog") {
    auto used = log::UseSyslog(lockName());
    options::LogStdStreams();
    if (!used) {
      logUnusedConfig();
      log::Fatalln(used.error().Message());
    }
  } else {
    logUnusedConfig();
    log::Fatal("illegal value for --log-type:", s.log.logType);
  }
}

// Replaces the binding text with its parsed form in place. connectRounds reads the setting for
// each attempt, so this must be done before connection attempts begin. The start line in
// ConfigInit is logged earlier and shows the text as it was before this step.
void applyBinding() {
  Settings& s = Current();
  if (s.host.Binding.empty()) {
    return;
  }
  auto parsed = sys::ps::ParseBindings(s.host.Binding, false);
  // A binding that does not parse is left exactly as given, and start-up goes on with it.
  if (!parsed) {
    return;
  }
  if (!parsed->Namespace().empty()) {
    log::Fatalln("invalid binding namespace", s.host.Binding);
  }
  s.host.Binding = parsed->GetBinds();
}

// Maps the option to one of three states. Empty text leaves SampleOnlyComments false with no
// pattern, "*" sets it to true with no pattern, and other text sets it to true with a compiled
// pattern. Readers therefore need both fields: a null pattern alone does not tell the first two
// apart.
void compileCommentPattern() {
  Settings& s = Current();
  s.filters.SampleOnlyComments = !s.sampling.queryCommentPattern.empty();
  s.filters.CommentPattern.reset();
  // "*" has to be caught before RE2 sees it, because on its own it is not a valid regular
  // expression: there is nothing for it to repeat.
  if (s.sampling.queryCommentPattern.empty() || s.sampling.queryCommentPattern == "*") {
    return;
  }
  RE2::Options opts;
  // Stops RE2 from logging a syntax error by itself; the fatal line below reports it once,
  // together with the pattern.
  opts.set_log_errors(false);
  auto re = std::make_shared<RE2>(s.sampling.queryCommentPattern, opts);
  if (!re->ok()) {
    log::Fatalf("Invalid query-comment-pattern regexp {} : {}",
                gofmt::Quote(s.sampling.queryCommentPattern), re->error());
  }
  s.filters.CommentPattern = std::move(re);
}

}  // namespace

config::Config& Config() {
  // Created on first use and shared by the whole process. The program's entry must set Name on it
  // before calling ConfigInit, which otherwise exits with status 1.
  static config::Config c;
  return c;
}

std::shared_ptr<api_client::Client> ApiClient() { return apiClient(); }

void ApplyStoredConfig(const GetConfigFunc& get) {
  const Settings& s = Current();
  if (!s.api.fetchConfig) {
    return;
  }
  // Runs on the caller's thread, so start-up waits here for the answer. By this point setUpApi has
  // already used the API address, the token and the proxy.
  auto stored = get(s.host.HostID, Config().Name);
  if (stored.Err) {
    log::Warnln("failed to get config from the API:", *stored.Err);
    return;
  }
  Config().SetMultiple(stored.Data);
}

std::function<void()> ReportConfigCall(ReportConfigFunc report) {
  const Settings& s = Current();
  if (!s.api.fetchConfig) {
    return {};
  }
  // The captures are evaluated here, which is what fixes the report's content. In ConfigInit that
  // is after the stored configuration is applied but before applyBinding rewrites the binding.
  return [report = std::move(report), host = s.host.HostID, name = Config().Name,
          data = ReportedConfig(Config().CurrentConfig())] {
    const auto sent = report(host, name, data);
    if (sent.Err) {
      log::Warnf("can't report config to API: {}", sent.Err->Message());
    }
  };
}

loop::Task<void> AnnounceStart(loop::Loop& loop, loop::BlockingPool& pool,
                               std::shared_ptr<StartupCalls> startup) {
  while (startup->next < startup->calls.size()) {
    // The index moves on before the call is made. If call 0 throws, a task started again with the
    // same list finds next at 1 and goes on from there. The call is copied out, so the list itself
    // stays unchanged.
    std::function<void()> call = startup->calls[startup->next++];
    if (!call) {
      continue;
    }
    // The pool's call owns the call, whatever becomes of this frame.
    co_await loop::RunBlocking(
        loop, pool, [](const std::function<void()>& c) { c(); }, std::move(call));
  }
}

Result<void> AggregatorCheck(bool binaryProtocol, std::string_view aggregatorUri) {
  // Refuses one combination only: text protocol with an address such as "/run/aggr.sock". The
  // binary protocol passes with either kind of address, and an empty address does not count as a
  // path, so it passes too.
  if (!binaryProtocol && isStreamAddress(aggregatorUri)) {
    return Fail("plain over unix socket not yet supported");
  }
  return {};
}

api_client::ConfigData ReportedConfig(const config::CurrentOptions& current) {
  std::map<std::string, api_client::ConfigElem> elems;
  for (const auto& [name, option] : current) {
    std::string value = option.Value;
    // An empty sensitive value stays empty, so the report still shows whether the option has a
    // value. The mask has a fixed length and does not give away how long the real value is.
    if (option.Sensitive && !value.empty()) {
      value = kMasked;
    }
    elems[name] = api_client::ConfigElem{.Value = std::move(value), .Sensitive = option.Sensitive};
  }
  return api_client::ConfigData{.Elems = std::move(elems)};
}

void RegisterOptions() {
  Settings& s = Current();
  config::Config& c = Config();
  // Hides by name, so the list can come before the registrations below. An entry must match its
  // option's name exactly; renaming an option means changing it here as well.
  c.Hide({"build-version", "robust-rate", "robust-timeout", "license", "help-secret",
          "fetch-config", "profiling", "pid-dir", "override-os-certs", "sample-batch-size"});
  std::string queryName = c.Name;
  // Replaces the first "metrics", 7 characters long, so "x-metrics" becomes "x-query". A name
  // without it is used unchanged. The result appears only in the help text of the binding option.
  if (const size_t at = queryName.find("metrics"); at != std::string::npos) {
    queryName.replace(at, 7, "query");
  }
  // The variable is passed twice here and in the registrations like it: first as the place to
  // write, then for its present value as the default. The defaults thus live in the settings, and
  // registering after a parse would take the parsed values as defaults.
  c.BoolVar(s.aggregator.AggregatorUseBinProto, "aggr-bin-proto",
            s.aggregator.AggregatorUseBinProto,
            "Use the binary protocol when sending to qz-aggregator");
  // Still registered although deprecated, so a configuration file that names it does not have it
  // listed among the keys that are not options.
  c.IntVar(s.sampling.sampleBatchSize, "sample-batch-size", s.sampling.sampleBatchSize,
           "DEPRECATED");
  c.BoolVar(s.info.buildVersion, "build-version", s.info.buildVersion,
            "Print the packages and versions in this build");
  c.DurationVar(s.fault.FaultDuration, "fault-duration", s.fault.FaultDuration,
                "How long to gather extra data when there is a fault");
  c.DurationVar(s.fault.FaultInterlude, "fault-interlude", s.fault.FaultInterlude,
                "How long after a fault before triggering another");
  c.Float64Var(s.robust.robustnessRatePerSec, "robust-rate", s.robust.robustnessRatePerSec,
               "Maximum permitted panics per second");
  c.DurationVar(s.robust.robustnessTimeout, "robust-timeout", s.robust.robustnessTimeout,
                "Maximum permitted time for exceeding --robust-rate");
  c.Uint64Var(s.host.HostID, "host-id", s.host.HostID, "Perform work related to this host ID");
  c.StringVar(s.aggregator.AggregatorURI, "aggr-uri", s.aggregator.AggregatorURI,
              "The URI of the Orvasta qz-aggregator agent");
  c.StringVar(s.host.Binding, "binding", s.host.Binding,
              fmt::format("The bindings given to {} for this host", queryName));
  c.StringVar(s.api.proxyUri, "proxy-uri", s.api.proxyUri,
              "The URI for a http, https or socks5 proxy");
  c.StringVar(s.api.apiUri, "api-uri", s.api.apiUri, "The URI of the Orvasta API");
  c.BoolVar(s.api.overrideOsCerts, "override-os-certs", s.api.overrideOsCerts,
            "Use embedded CA certificates instead of the ones supplied by the OS");
  c.StringVar(s.api.apiToken, "api-token", s.api.apiToken,
              "The token to use for API communications");
  // A proxy URI may carry a user name and password, so it is masked like the token.
  c.Sensitive({"api-token", "proxy-uri"});
  c.IntVar(s.sampling.QueryObfuscation, "query-obfuscation", s.sampling.QueryObfuscation,
           fmt::format("Obfuscate SQL: {}=raw, {}=digest, {}=checksum", 0, 1, 2));
  c.BoolVar(s.info.license, "license", s.info.license, "Print the usage terms of this program");
  c.StringVar(s.log.LogDir, "log-dir", s.log.LogDir,
              "Directory where this program will write its log (for --log-type=file)");
  c.StringVar(s.log.logType, "log-type", s.log.logType,
              "Output type for logging (file|syslog|stderr)");
  // No range is enforced at registration; ConfigInit limits the value to -1 through 8 when it sets
  // the level.
  c.IntVar(s.log.logLevel, "log-level", s.log.logLevel,
           fmt::format("Logging level ({}, {}, ... {})", log::String(log::LogLevel::DISABLED),
                       log::String(log::LogLevel::FATAL), log::String(log::LogLevel::DEBUG)));
  c.Int64Var(s.log.logMaxSizeMB, "log-max-size", s.log.logMaxSizeMB,
             "Max. size (in MB) for the log; zero to disable rotation");
  c.IntVar(s.log.logMaxBackups, "log-max-backups", s.log.logMaxBackups,
           "Max. number of logs to keep (0=infinite)");
  c.StringVar(s.api.profiling, "profiling", s.api.profiling,
              "gperftools profiling: <type>/<interval>, e.g. cpu/30s");
  c.BoolVar(s.api.fetchConfig, "fetch-config", s.api.fetchConfig,
            "Fetch configuration from, and report it to, the API");
  c.BoolVar(s.info.helpSecret, "help-secret", s.info.helpSecret, "Print all configuration options");
  // Registered through its own Value type, so the text is checked by the digest code whenever the
  // option is set, and the current value is read back from there instead of from the settings.
  c.Var(tagDelimitersValue(), "tag-delimiters",
        "A 2-character string representing the delimiters between name-value pairs and tags, "
        "respectively");
  c.StringVar(s.host.lockDir, "lock-dir", s.host.lockDir,
              "Directory where this program will write its lock file");
  c.StringVar(s.host.pidDir, "pid-dir", s.host.pidDir,
              "Directory where this program will write its PID file");
  c.StringVar(s.host.RunDir, "run-dir", s.host.RunDir, "Base run directory for Orvasta's agents");
  c.BoolVar(s.sampling.DisableSamplingText, "disable-sampling-text", s.sampling.DisableSamplingText,
            "Disable sending query text with samples");
  c.StringVar(s.sampling.queryCommentPattern, "query-comment-pattern",
              s.sampling.queryCommentPattern,
              "Whether samples should be restricted to query comments: `` No, `*` Yes, `...` "
              "regexp describing desired part of comment.");
  // Kept as plain text here. ConfigInit parses it with ParseSampleTextWhitelist near its end, and
  // a malformed list is logged and dropped there instead of stopping the process.
  c.StringVar(s.sampling.sampleTextWhitelistText, "sample-text-whitelist",
              s.sampling.sampleTextWhitelistText,
              "A comma-separated list of query IDs to allow sample text for. Only applied if "
              "disable-sampling-text is set.");
  c.DurationVar(s.api.EventResendPeriod, "event-resend-period", s.api.EventResendPeriod,
                "Duration to wait between resending common events");
  c.IntVar(s.sampling.maxSampleMsgLength, "max-sample-msg-length", s.sampling.maxSampleMsgLength,
           "Max length for the encoded sampling message");
  c.IntVar(s.sampling.MaxSampleLength, "max-sample-length", s.sampling.MaxSampleLength,
           "Max sample length");
  c.IntVar(s.sampling.SampleRateLimitSec, "sample-rate-limit", s.sampling.SampleRateLimitSec,
           "Minimum seconds between samples");
  c.Float64Var(s.sampling.SampleIntervalSec, "sample-interval", s.sampling.SampleIntervalSec,
               "Number of seconds between mandatory sampling (per family)");
  c.Float64Var(s.sampling.SampleMinFamilyTimeSec, "sample-min-family-time",
               s.sampling.SampleMinFamilyTimeSec,
               "Minimum total family time in seconds to consider for sampling");
  c.IntVar(s.sampling.MaxSampleSlots, "max-sample-slots", s.sampling.MaxSampleSlots,
           "Max number of families to simultaneously keep sample data for");
  c.IntVar(s.sampling.MaxImportantSampleLength, "max-important-sample-length",
           s.sampling.MaxImportantSampleLength, "Max important sample length");
}

// All or nothing: the first bad part fails the whole list, and the IDs read before it are
// discarded.
Result<std::map<uint64_t, bool>> ParseSampleTextWhitelist(const std::string& text) {
  std::map<uint64_t, bool> ids;
  // An empty part counts as a syntax error below, so an option left empty has to return here to
  // mean "no IDs".
  if (text.empty()) {
    return ids;
  }
  for (const std::string_view part : strings::Split(text, ", ")) {
    uint64_t id = 0;
    // from_chars takes decimal digits only, with no sign or leading space, and stops at the first
    // other character. Comparing the end pointer is what refuses "12x", which would otherwise be
    // read as 12. A number above 18446744073709551615 sets result_out_of_range and gets its own
    // wording in the error.
    const auto res = std::from_chars(part.data(), part.data() + part.size(), id);
    if (part.empty() || res.ptr != part.data() + part.size() || res.ec != std::errc()) {
      return Fail(fmt::format(
          "strconv.ParseUint: parsing {}: {}", gofmt::Quote(part),
          res.ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax"));
    }
    // Only the key carries information, so a repeated ID simply writes the same entry again.
    ids[id] = true;
  }
  return ids;
}

// For directory "/var/log", name "agent" and host 42 the result is "/var/log/agent_42.log". An
// empty directory gives a path relative to the working directory. A name that began with "/" would
// replace the directory, as path joining does with absolute paths.
std::string LogFilePath(const std::string& dir, const std::string& name, uint64_t host) {
  return (std::filesystem::path(dir) / fmt::format("{}_{}.log", name, host)).string();
}

Result<void> RestrictToOneProcessor() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  // Starts from the mask the process already has, so a restriction imposed from outside is
  // respected. With processors 2 and 3 allowed, the search below settles on 2, the lowest.
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) {
    return Fail(fmt::format("sched_getaffinity: {}", fd::ErrnoText(errno)));
  }
  int cpu = 0;
  // The bound is tested first, so CPU_ISSET is asked only about indexes that fit in the set.
  while (cpu < CPU_SETSIZE && !CPU_ISSET(cpu, &allowed)) {
    ++cpu;
  }
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  // Every task that exists already (the ticker's among them) is pinned; tasks started later
  // inherit the setting from their creator.
  std::error_code ec;
  // With the error code argument, a directory that cannot be opened yields an empty loop instead
  // of an exception. The calling thread is still pinned below.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    const pid_t tid = static_cast<pid_t>(std::strtol(entry.path().filename().c_str(), nullptr, 10));
    if (tid > 0) {
      // The result is ignored on purpose of the loop's best-effort nature: a thread may end
      // between being listed and being pinned.
      sched_setaffinity(tid, sizeof one, &one);
    }
  }
  // Pid 0 means the calling thread. It is normally covered by the loop already, but this call is
  // the one whose outcome decides whether the function reports success.
  if (sched_setaffinity(0, sizeof one, &one) != 0) {
    return Fail(fmt::format("sched_setaffinity: {}", fd::ErrnoText(errno)));
  }
  return {};
}

void ConfigInit(Runtime& runtime, const std::string& buildDescription, StartHooks hooks) {
  Settings& s = Current();
  config::Config& c = Config();
  // The name goes into the lock name, the log file name and the calls to the service, so nothing
  // useful can start without it. The log is not set up yet, hence the plain write to standard
  // error.
  if (c.Name.empty()) {
    std::fputs("Config not set\n", stderr);
    std::_Exit(1);
  }
  RegisterOptions();
  if (auto parsed = c.Parse(); !parsed) {
    logUnusedConfig();
    log::Fatal(parsed.error().Message());
  }
  // The informational options are answered before the required ones are checked, so they work
  // without a token or a host ID. If several are given, the first one tested here wins.
  if (s.info.helpSecret) {
    c.Usage(true);
    // _Exit runs no destructors or exit handlers and flushes no streams, so both the C++ and the C
    // output must be flushed by hand or the text could be lost. The two blocks below do so for the
    // same reason.
    std::cout.flush();
    std::fflush(nullptr);
    std::_Exit(0);
  }
  if (s.info.license) {
    std::cout << LicenseText() << "\n";
    std::cout.flush();
    std::fflush(nullptr);
    std::_Exit(0);
  }
  if (s.info.buildVersion) {
    std::cout << buildDescription << "\n";
    std::cout.flush();
    std::fflush(nullptr);
    std::_Exit(0);
  }
  if (s.api.apiToken.empty()) {
    logUnusedConfig();
    log::Fatal("api-token flag required.");
  }
  if (s.host.HostID == 0) {
    logUnusedConfig();
    if (isSet("host-id")) {
      // Given, but as 0: one line that begins as it does when the option is missing.
      log::Fatal("host-id flag required. host-id 0 is not a host ID");
    }
    log::Fatal("host-id flag required.");
  }
  // Comes before the processor restriction, so threads the hook starts are among those the walk
  // over the process's tasks can pin.
  if (hooks.onOptionsChecked) {
    hooks.onOptionsChecked();
  }
  // Failure here is only worth a warning: the agent goes on with the processors it already had.
  if (auto pinned = RestrictToOneProcessor(); !pinned) {
    log::Warnln("cannot restrict the process to one processor:", pinned.error().Message());
  }
  // These three steps depend on each other in this order: the client must exist before the stored
  // configuration can be fetched, and that configuration may change the log options that
  // setUpLogging reads.
  setUpApi();
  applyStoredConfig();
  setUpLogging();
  // The clamp happens in 64 bits before the cast to int, so a huge value ends at 8 instead of
  // wrapping into some other level. For example, 20 becomes 8 and -5 becomes -1.
  log::SetLevel(static_cast<int>(std::clamp<int64_t>(s.log.logLevel, -1, 8)));
  logUnusedConfig();
  // Checked only now because both inputs are options that the stored configuration may have
  // changed.
  if (auto usable = AggregatorCheck(s.aggregator.AggregatorUseBinProto, s.aggregator.AggregatorURI);
      !usable) {
    log::Fatal(usable.error().Message());
  }
  // Taken before the start is announced, so a second instance exits without sending a check-in or
  // a startup event.
  if (!options::IsSupervisorChild()) {
    if (auto locked = sys::locking::LockProcess(s.host.lockDir, lockName()); !locked) {
      if (!sys::locking::HeldElsewhere(locked.error())) {
        // The lock could not even be tried (no permission, not a file): nothing says another
        // instance runs, so the reason is what the operator needs.
        log::Fatalln("cannot take the instance lock:", locked.error().Message());
      }
      std::fputs("another instance appears to be running\n", stderr);
      std::_Exit(1);
    }
  }
  log::Printf("{} version {} on host {} starting (binding {}), sending to {} and {}", c.Name,
              c.Version.String(), s.host.HostID, s.host.Binding, s.aggregator.AggregatorURI,
              s.api.apiUri);
  // Installed before the profile and announcement tasks are started, so termination is already
  // handled while they run.
  handleTermination(runtime, std::move(hooks.shutdown));
  startProfiling(runtime);
  // Before the first task starts: a task reads the runner's options when it starts.
  robustlyOptions = RunOptionsFrom(s.robust);
  announceStart(runtime, buildDescription);
  // A bad list does not stop the agent: the error is logged and the whitelist is emptied, so no ID
  // from a partly valid list is let through.
  if (auto ids = ParseSampleTextWhitelist(s.sampling.sampleTextWhitelistText)) {
    s.filters.SampleTextWhitelist = std::move(*ids);
  } else {
    log::Warnln("Ignoring sample-text-whitelist due to error:", ids.error().Message());
    s.filters.SampleTextWhitelist.clear();
  }
  applyBinding();
  compileCommentPattern();
}

}  // namespace qz::metricagent
