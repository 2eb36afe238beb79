#pragma once

// The status board: a small record of what the agent is doing, kept for operators who ask the
// running agent through its status endpoint (see endpoint.h). The agent's parts write to it
// cheaply as they go (a sample handed to the aggregator, a failed API call, a failed
// connection round, the Redis endpoint once connected); the endpoint reads a consistent
// snapshot of it and answers with its JSON form.
//
// Safe from any number of tasks: the recorded values sit behind one mutex that is held only
// to copy a few fields. The two sources that are read when a snapshot is taken (the task
// health table and the missed-tick count) are callbacks run without that mutex; they take
// their own locks and must not write to the board.
//
// Secrets: the caller hands the Redis endpoint and the connection errors over already masked
// (the agent uses common::LoggingDSN), and every recorded error text has each registered
// secret replaced by "****" before it is stored as well, so no snapshot can show a password
// or a token. The board itself knows nothing of endpoints, which keeps the local tools that
// read its JSON form free of the agent's network code.

#include <chrono>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/clock/clock.h"
#include "core/sync/mutex.h"
#include "core/ts/ts.h"

namespace qz::board {

// One row of the task table as the endpoint shows it.
struct TaskRow {
  std::string name{};
  std::string state{};                // the task's current health word ("OK", "Started", ...)
  std::optional<ts::Ts> lastOk{};     // when it last reported "OK"; none if it never did
  std::optional<ts::Ts> updatedAt{};  // when its state last changed

  friend bool operator==(const TaskRow&, const TaskRow&) = default;
};

// What the latest INFO reply said of the Redis server's state (with the extended metrics):
// role, replication link, replicas and their lag, persistence results, memory against the
// limit. Recorded by the INFO collector on each reply.
struct ServerState {
  struct Replica {
    std::string name;
    std::optional<double> lagBytes;
    std::optional<double> lagSeconds;
    bool online = false;

    friend bool operator==(const Replica&, const Replica&) = default;
  };
  ts::Ts time{};                    // the tick of the reply
  std::string role;                 // empty when the reply had none
  std::optional<std::string> link;  // a replica's link to its primary
  std::vector<Replica> replicas;
  std::vector<std::pair<std::string, std::string>> persistence;  // field, word
  std::optional<double> usedMemory;
  std::optional<double> maxMemory;  // 0 when the server has no limit

  friend bool operator==(const ServerState&, const ServerState&) = default;
};

// What the board holds at one moment.
struct Snapshot {
  std::string version;
  int64_t pid = 0;
  int64_t uptimeSeconds = 0;
  uint64_t hostId = 0;
  std::string redisEndpoint;  // masked; empty until the agent is connected
  // The latest failed connection round: the masked endpoint tried and why it failed.
  std::optional<std::string> lastConnectError;  // scrubbed text
  std::optional<clock::TimePoint> lastConnectErrorTime;
  // When the endpoint in use was recorded; a connection error before it is past.
  std::optional<clock::TimePoint> connectedTime;
  // What the agent waits for while it has no Redis endpoint: the start-up step under way,
  // the credentials from the service API (with its last error), or Redis itself (with the
  // last connection error); none once connected.
  std::optional<std::string> waitingFor;  // scrubbed text
  // The newest second for which samples reached the aggregator sender, and the points of
  // the samples stamped with that second (the status sample and the agent's own
  // missed-tick sample).
  std::optional<ts::Ts> lastSampleTime;
  uint64_t lastSamplePoints = 0;
  uint64_t samplesSent = 0;     // samples written whole to the aggregator
  uint64_t samplesDropped = 0;  // samples of which at least one packet was not written
  int64_t ticksMissed = 0;
  std::vector<TaskRow> tasks;
  std::optional<std::string> lastApiError;  // scrubbed text
  std::optional<clock::TimePoint> lastApiErrorTime;
  // The latest change of the server's state reported as an event (with the extended
  // metrics): its type and message; none until one came.
  std::optional<std::string> lastStateChange;  // scrubbed text
  std::optional<clock::TimePoint> lastStateChangeTime;
  // The server's state as the latest INFO reply gave it; none until one was recorded.
  std::optional<ServerState> server;
};

class Board {
 public:
  // Uptime counts from construction on the monotonic time of `clk`, error times on its wall
  // clock; `clk` must outlive the board.
  explicit Board(clock::Clock& clk = clock::Real());
  Board(const Board&) = delete;
  Board& operator=(const Board&) = delete;

  void SetIdentity(std::string version, uint64_t hostId);
  // Registers a text that must never appear in an error shown by the board (the API
  // token, a database password). Empty texts are ignored.
  void AddSecret(std::string secret);
  // Stores the endpoint in use, given masked by the caller.
  void SetRedisEndpoint(std::string masked);
  // The start-up step the agent waits on before anything else (the configuration stored at
  // the service); none once it is over. Shown while no endpoint is connected.
  void SetStartupWait(std::optional<std::string> what);
  // The file of the Redis credentials given on the host, when the agent uses them instead of
  // asking the service.
  void SetLocalCredentials(std::string path);
  // Remembers the latest failed connection round, given masked by the caller and scrubbed
  // here of the registered secrets.
  void RecordConnectError(std::string_view text);
  // Counts one sample handed to the aggregator sender: delivered when all of its packets
  // were written.
  void RecordSample(ts::Ts timestamp, uint64_t points, bool delivered);
  // Remembers the latest failed API call, scrubbed of the registered secrets.
  void RecordApiError(std::string_view text);
  // Remembers the latest reported change of the server's state, scrubbed likewise.
  void RecordStateChange(std::string_view text);
  // Keeps the server's state as the latest INFO reply gave it. Its texts are the server's
  // words and are scrubbed likewise.
  void RecordServerState(ServerState state);

  void SetTasksSource(std::function<std::vector<TaskRow>()> source);
  void SetTicksMissedSource(std::function<int64_t()> source);

  Snapshot Snap();

 private:
  std::string scrubLocked(std::string_view text) const QZ_REQUIRES(mu_);
  std::optional<std::string> waitingLocked() const QZ_REQUIRES(mu_);

  clock::Clock& clock_;
  const clock::MonoTime started_;
  sync::Mutex mu_;
  std::string version_ QZ_GUARDED_BY(mu_);
  uint64_t hostId_ QZ_GUARDED_BY(mu_) = 0;
  std::vector<std::string> secrets_ QZ_GUARDED_BY(mu_);
  std::string redisEndpoint_ QZ_GUARDED_BY(mu_);
  std::optional<std::string> connectError_ QZ_GUARDED_BY(mu_);
  std::optional<clock::TimePoint> connectErrorAt_ QZ_GUARDED_BY(mu_);
  std::optional<clock::TimePoint> connectedAt_ QZ_GUARDED_BY(mu_);
  std::optional<std::string> startupWait_ QZ_GUARDED_BY(mu_);
  std::string localCredentials_ QZ_GUARDED_BY(mu_);
  std::optional<ts::Ts> lastSampleTime_ QZ_GUARDED_BY(mu_);
  uint64_t lastSamplePoints_ QZ_GUARDED_BY(mu_) = 0;
  uint64_t samplesSent_ QZ_GUARDED_BY(mu_) = 0;
  uint64_t samplesDropped_ QZ_GUARDED_BY(mu_) = 0;
  std::optional<std::string> lastApiError_ QZ_GUARDED_BY(mu_);
  std::optional<clock::TimePoint> lastApiErrorAt_ QZ_GUARDED_BY(mu_);
  std::optional<std::string> lastStateChange_ QZ_GUARDED_BY(mu_);
  std::optional<clock::TimePoint> lastStateChangeAt_ QZ_GUARDED_BY(mu_);
  std::optional<ServerState> server_ QZ_GUARDED_BY(mu_);
  std::function<std::vector<TaskRow>()> tasks_ QZ_GUARDED_BY(mu_);
  std::function<int64_t()> ticksMissed_ QZ_GUARDED_BY(mu_);
};

// The agent's one board, written by the entry's wiring.
Board& Process();

// ToJson is the endpoint's reply for a snapshot: snake_case keys; times as whole seconds
// since the Unix epoch (UTC); absent values as null. "last_connect_error" carries "past":
// true once a later connection worked; "waiting_for" says what the agent waits for while it
// has no Redis endpoint (null once connected). "last_state_change" is there only once a
// state change was recorded, and "server" only once the server's state was, so the reply of
// an agent without the extended metrics keeps its keys. "server" is {"time", "role", "link",
// "replicas": [{"name", "lag_bytes", "lag_seconds", "online"}], "persistence": {field: word},
// "memory": {"used", "max", "headroom", "ratio"}}; byte counts as integers, headroom and
// ratio null without a limit.
nlohmann::ordered_json ToJson(const Snapshot& s);

// ScrubSecrets replaces every occurrence of each non-empty secret in text by "****".
std::string ScrubSecrets(std::string_view text, const std::vector<std::string>& secrets);

}  // namespace qz::board
