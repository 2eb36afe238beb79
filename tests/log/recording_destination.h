#pragma once

// A log destination for tests that keeps every write call it receives, and a guard that
// installs it with a given threshold and restores the logger afterwards.
//
// RecordingDestination is safe to use from several tasks; the calls are shared with the
// test through a shared_ptr, so they outlive the destination the logger owns.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "log/log.h"

namespace qz::log::testing {

class RecordingDestination final : public Destination {
 public:
  struct Calls {
    std::mutex mu;
    std::vector<std::string> lines;  // guarded by mu

    std::vector<std::string> Get() {
      std::lock_guard<std::mutex> lock(mu);
      return lines;
    }
  };

  explicit RecordingDestination(std::shared_ptr<Calls> calls) : calls_(std::move(calls)) {}

  Result<std::size_t> Write(std::string_view line) override {
    std::lock_guard<std::mutex> lock(calls_->mu);
    calls_->lines.emplace_back(line);
    return line.size();
  }

 private:
  std::shared_ptr<Calls> calls_;
};

// Routes the log to a RecordingDestination for the guard's lifetime.
class ScopedRecording {
 public:
  explicit ScopedRecording(int level = 4)
      : calls_(std::make_shared<RecordingDestination::Calls>()),
        previous_(SetDestination(std::make_unique<RecordingDestination>(calls_))) {
    SetLevel(level);
  }
  ~ScopedRecording() {
    SetDestination(std::move(previous_));
    SetLevel(LogLevel::INFO);
  }
  ScopedRecording(const ScopedRecording&) = delete;
  ScopedRecording& operator=(const ScopedRecording&) = delete;

  // Every write call so far, one line each.
  std::vector<std::string> Lines() { return calls_->Get(); }

 private:
  std::shared_ptr<RecordingDestination::Calls> calls_;
  std::unique_ptr<Destination> previous_;
};

// The part of a log line after "YYYY/MM/DD hh:mm:ss ", or "<no date and time>: " + the line
// when it does not start that way.
inline std::string AfterTime(const std::string& line) {
  static constexpr std::string_view kShape = "dddd/dd/dd dd:dd:dd ";
  bool ok = line.size() >= kShape.size();
  for (std::size_t i = 0; ok && i < kShape.size(); ++i) {
    ok = kShape[i] == 'd' ? (line[i] >= '0' && line[i] <= '9') : line[i] == kShape[i];
  }
  return ok ? line.substr(kShape.size()) : "<no date and time>: " + line;
}

// Messages gives the recorded lines after the date and time, otherwise whole:
// "[INFO] pid[N] text\n".
inline std::vector<std::string> Messages(ScopedRecording& rec) {
  std::vector<std::string> out;
  for (const std::string& line : rec.Lines()) {
    out.push_back(AfterTime(line));
  }
  return out;
}

// TaggedLines gives the recorded lines after the date and time, with the "pid[N] " part and
// the final line break taken off: "[WARN] text".
inline std::vector<std::string> TaggedLines(ScopedRecording& rec) {
  std::vector<std::string> out;
  for (std::string& rest : Messages(rec)) {
    const size_t pid = rest.find("pid[");
    if (pid != std::string::npos) {
      rest.erase(pid, rest.find("] ", pid) + 2 - pid);
    }
    if (!rest.empty() && rest.back() == '\n') {
      rest.pop_back();
    }
    out.push_back(std::move(rest));
  }
  return out;
}

}  // namespace qz::log::testing
