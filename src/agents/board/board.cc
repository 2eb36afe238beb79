/*
 * Turns what the agent's parts report into one status record and renders that record as JSON.
 * Writers call the setters and recorders, which take mu_ for a short update and pass error and
 * state texts through ScrubSecrets with the registered secrets before storing them. Snap copies
 * the fields under the same mutex, derives the waiting text from them, and calls the two
 * registered sources after releasing it. ToJson then works on that Snapshot alone, so it needs no
 * lock and no Board.
 */
#include "agents/board/board.h"

#include <unistd.h>

#include <algorithm>
#include <utility>

namespace qz::board {
namespace {

int64_t unixSeconds(clock::TimePoint t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// A byte count as an integer, or null.
nlohmann::ordered_json bytesOrNull(std::optional<double> v) {
  // The cast drops a fraction: 1536.9 becomes 1536.
  return v ? nlohmann::ordered_json(static_cast<int64_t>(*v)) : nlohmann::ordered_json(nullptr);
}

nlohmann::ordered_json serverJson(const ServerState& s) {
  using nlohmann::ordered_json;
  // Made an array explicitly because a default-constructed value is null: a server without
  // replicas yields [], not null. The same holds for the object below, which yields {}.
  ordered_json replicas = ordered_json::array();
  for (const ServerState::Replica& r : s.replicas) {
    replicas.push_back(ordered_json{
        {"name", r.name},
        {"lag_bytes", bytesOrNull(r.lagBytes)},
        {"lag_seconds", r.lagSeconds ? ordered_json(*r.lagSeconds) : ordered_json(nullptr)},
        {"online", r.online}});
  }
  ordered_json persistence = ordered_json::object();
  for (const auto& [field, word] : s.persistence) {
    persistence[field] = word;
  }
  // A maximum of 0 means no limit, so this test also keeps the ratio from dividing by zero. With
  // 750 used of 1000, headroom is 250 and ratio 0.75; usage above the limit gives a negative
  // headroom and a ratio over 1.
  const bool limited = s.usedMemory && s.maxMemory && *s.maxMemory > 0;
  ordered_json memory{
      {"used", bytesOrNull(s.usedMemory)},
      {"max", bytesOrNull(s.maxMemory)},
      {"headroom", limited ? bytesOrNull(*s.maxMemory - *s.usedMemory) : ordered_json(nullptr)},
      {"ratio", limited ? ordered_json(*s.usedMemory / *s.maxMemory) : ordered_json(nullptr)}};
  return ordered_json{{"time", s.time.Seconds()},
                      {"role", s.role.empty() ? ordered_json(nullptr) : ordered_json(s.role)},
                      {"link", s.link ? ordered_json(*s.link) : ordered_json(nullptr)},
                      {"replicas", std::move(replicas)},
                      {"persistence", std::move(persistence)},
                      {"memory", std::move(memory)}};
}

}  // namespace

// started_ is const and set before the board can be shared, which is why Snap may read it without
// the mutex.
Board::Board(clock::Clock& clk) : clock_(clk), started_(clk.Monotonic()) {}

void Board::SetIdentity(std::string version, uint64_t hostId) {
  sync::MutexLock lock(mu_);
  version_ = std::move(version);
  hostId_ = hostId;
}

void Board::AddSecret(std::string secret) {
  if (secret.empty()) {
    return;
  }
  sync::MutexLock lock(mu_);
  if (std::find(secrets_.begin(), secrets_.end(), secret) == secrets_.end()) {
    secrets_.push_back(std::move(secret));
  }
  // Longer secrets first, so that one containing another is replaced whole.
  std::sort(secrets_.begin(), secrets_.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  // Texts recorded earlier were scrubbed with the list as it stood then, so they go through it
  // again now that it has grown.
  if (lastApiError_) {
    lastApiError_ = scrubLocked(*lastApiError_);
  }
  if (connectError_) {
    connectError_ = scrubLocked(*connectError_);
  }
  if (lastStateChange_) {
    lastStateChange_ = scrubLocked(*lastStateChange_);
  }
}

void Board::SetRedisEndpoint(std::string masked) {
  // Read before the lock is taken, so the clock call adds nothing to the time mu_ is held.
  const clock::TimePoint now = clock_.Now();
  sync::MutexLock lock(mu_);
  redisEndpoint_ = std::move(masked);
  // Renewed on each call: ToJson compares it with the time of the last connection error to tell
  // whether that error is past.
  connectedAt_ = now;
}

void Board::SetStartupWait(std::optional<std::string> what) {
  sync::MutexLock lock(mu_);
  startupWait_ = std::move(what);
}

void Board::SetLocalCredentials(std::string path) {
  sync::MutexLock lock(mu_);
  localCredentials_ = std::move(path);
}

void Board::RecordConnectError(std::string_view text) {
  const clock::TimePoint now = clock_.Now();
  sync::MutexLock lock(mu_);
  connectError_ = scrubLocked(text);
  connectErrorAt_ = now;
}

// Points add up within the newest second, whether or not the sample was delivered. For example, 40
// points at second 100 and then 1 more give 41; 7 points for second 99 change nothing but the
// counter; 38 points at second 101 start over at 38.
void Board::RecordSample(ts::Ts timestamp, uint64_t points, bool delivered) {
  sync::MutexLock lock(mu_);
  ++(delivered ? samplesSent_ : samplesDropped_);
  // Several samples share a second (the status sample and the monitor's); a late sample of
  // an earlier second leaves the newest second as it is.
  if (!lastSampleTime_ || lastSampleTime_->Seconds() < timestamp.Seconds()) {
    lastSampleTime_ = timestamp;
    lastSamplePoints_ = points;
  } else if (lastSampleTime_->Seconds() == timestamp.Seconds()) {
    lastSamplePoints_ += points;
  }
}

void Board::RecordApiError(std::string_view text) {
  const clock::TimePoint now = clock_.Now();
  sync::MutexLock lock(mu_);
  lastApiError_ = scrubLocked(text);
  lastApiErrorAt_ = now;
}

void Board::RecordStateChange(std::string_view text) {
  const clock::TimePoint now = clock_.Now();
  sync::MutexLock lock(mu_);
  lastStateChange_ = scrubLocked(text);
  lastStateChangeAt_ = now;
}

void Board::RecordServerState(ServerState state) {
  sync::MutexLock lock(mu_);
  state.role = scrubLocked(state.role);
  // An absent link stays absent, so that it is shown as null and not as an empty word.
  if (state.link) {
    state.link = scrubLocked(*state.link);
  }
  for (auto& [field, word] : state.persistence) {
    word = scrubLocked(word);
  }
  server_ = std::move(state);
}

// Replacing the source does not wait for a Snap that has already copied the old one, so whatever
// the old source captured must stay valid until such a call returns.
void Board::SetTasksSource(std::function<std::vector<TaskRow>()> source) {
  sync::MutexLock lock(mu_);
  tasks_ = std::move(source);
}

void Board::SetTicksMissedSource(std::function<int64_t()> source) {
  sync::MutexLock lock(mu_);
  ticksMissed_ = std::move(source);
}

Snapshot Board::Snap() {
  Snapshot s;
  std::function<std::vector<TaskRow>()> tasks;
  std::function<int64_t()> ticksMissed;
  {
    sync::MutexLock lock(mu_);
    s.version = version_;
    s.hostId = hostId_;
    s.redisEndpoint = redisEndpoint_;
    s.lastConnectError = connectError_;
    s.lastConnectErrorTime = connectErrorAt_;
    s.connectedTime = connectedAt_;
    // Derived under the same lock as the copies around it, so the waiting text agrees with the
    // endpoint and errors in this snapshot.
    s.waitingFor = waitingLocked();
    s.lastSampleTime = lastSampleTime_;
    s.lastSamplePoints = lastSamplePoints_;
    s.samplesSent = samplesSent_;
    s.samplesDropped = samplesDropped_;
    s.lastApiError = lastApiError_;
    s.lastApiErrorTime = lastApiErrorAt_;
    s.lastStateChange = lastStateChange_;
    s.lastStateChangeTime = lastStateChangeAt_;
    s.server = server_;
    tasks = tasks_;
    ticksMissed = ticksMissed_;
  }
  s.pid = ::getpid();
  s.uptimeSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(clock_.Monotonic() - started_).count();
  // Run after the lock is released: a source waiting for its own lock, held by a thread that is
  // recording here, would otherwise deadlock. The rows may therefore be slightly newer than the
  // copied fields. An unset source leaves the list empty.
  if (tasks) {
    s.tasks = tasks();
  }
  if (ticksMissed) {
    s.ticksMissed = ticksMissed();
  }
  return s;
}

// The order of the tests is the precedence: a start-up step hides the rest, and local credentials
// are named before a plain connection error. The matching last error is appended when there is
// one, so step "X" with API error "timeout" reads "waiting for X: timeout".
std::optional<std::string> Board::waitingLocked() const {
  const auto withError = [](std::string what, const std::optional<std::string>& error) {
    return error ? what + ": " + *error : what;
  };
  if (startupWait_) {
    return withError("waiting for " + *startupWait_, lastApiError_);
  }
  if (!redisEndpoint_.empty()) {
    return std::nullopt;
  }
  if (!localCredentials_.empty()) {
    return withError(
        "connecting to Redis with the credentials given on the host in " + localCredentials_,
        connectError_);
  }
  // A failed connection round tells that Redis was already being tried, so the wait is no longer
  // for credentials.
  if (connectError_) {
    return withError("waiting for Redis to answer", connectError_);
  }
  return withError("waiting for credentials from the service API", lastApiError_);
}

std::string Board::scrubLocked(std::string_view text) const { return ScrubSecrets(text, secrets_); }

Board& Process() {
  // Built on the first call, with thread-safe initialization, so its uptime counts from that call.
  static Board board;
  return board;
}

// Secrets are applied in the order given, so a caller with overlapping ones must put the longer
// first: for "abcdef", the list "abcdef", "abc" gives "****", while the reverse gives "****def".
std::string ScrubSecrets(std::string_view text, const std::vector<std::string>& secrets) {
  std::string out(text);
  for (const std::string& secret : secrets) {
    // An empty secret would match at every position, and the loop below would insert stars without
    // end.
    if (secret.empty()) {
      continue;
    }
    // The search resumes behind the four stars, so a secret that itself consists of stars cannot
    // match its own replacement forever. With secret "pw1", "a=pw1&b=pw1" matches at 2, resumes at
    // 6 and matches again at 9.
    for (size_t at = out.find(secret); at != std::string::npos; at = out.find(secret, at + 4)) {
      out.replace(at, secret.size(), "****");
    }
  }
  return out;
}

// The ordered JSON type keeps insertion order, so the sequence of assignments here is the order of
// keys in the reply.
nlohmann::ordered_json ToJson(const Snapshot& s) {
  using nlohmann::ordered_json;
  const auto tsOrNull = [](const std::optional<ts::Ts>& t) {
    return t ? ordered_json(t->Seconds()) : ordered_json(nullptr);
  };
  // An error as {"text", "time"}, or null when there was none.
  const auto errorOrNull = [](const std::optional<std::string>& text,
                              const std::optional<clock::TimePoint>& at) {
    return text
               ? ordered_json{{"text", *text},
                              {"time", at ? ordered_json(unixSeconds(*at)) : ordered_json(nullptr)}}
               : ordered_json(nullptr);
  };
  ordered_json j;
  j["version"] = s.version;
  j["pid"] = s.pid;
  j["uptime_seconds"] = s.uptimeSeconds;
  j["host_id"] = s.hostId;
  j["redis_endpoint"] =
      s.redisEndpoint.empty() ? ordered_json(nullptr) : ordered_json(s.redisEndpoint);
  j["last_connect_error"] = errorOrNull(s.lastConnectError, s.lastConnectErrorTime);
  // Indexing a null value by key would turn it into an object, and a board without any connection
  // error would then seem to have one.
  if (j["last_connect_error"].is_object()) {
    // An error at 100 with a connection at 160 is past; a new failure at 200 is not, until the
    // endpoint is recorded again. Equal times count as past, and without a connection the result
    // is false.
    j["last_connect_error"]["past"] =
        s.connectedTime && s.lastConnectErrorTime && *s.lastConnectErrorTime <= *s.connectedTime;
  }
  j["waiting_for"] = s.waitingFor ? ordered_json(*s.waitingFor) : ordered_json(nullptr);
  j["last_sample"] = s.lastSampleTime ? ordered_json{{"time", s.lastSampleTime->Seconds()},
                                                     {"points", s.lastSamplePoints}}
                                      : ordered_json(nullptr);
  j["samples_sent"] = s.samplesSent;
  j["samples_dropped"] = s.samplesDropped;
  j["ticks_missed"] = s.ticksMissed;
  ordered_json tasks = ordered_json::array();
  for (const TaskRow& t : s.tasks) {
    tasks.push_back(ordered_json{{"name", t.name},
                                 {"state", t.state},
                                 {"last_ok", tsOrNull(t.lastOk)},
                                 {"updated", tsOrNull(t.updatedAt)}});
  }
  j["tasks"] = std::move(tasks);
  j["last_api_error"] = errorOrNull(s.lastApiError, s.lastApiErrorTime);
  if (s.lastStateChange) {
    j["last_state_change"] = errorOrNull(s.lastStateChange, s.lastStateChangeTime);
  }
  if (s.server) {
    j["server"] = serverJson(*s.server);
  }
  return j;
}

}  // namespace qz::board
