/*
 * Turns the per-observation verdicts of named detectors into fault events that span a run of
 * faulty observations. Register resolves names through a process-wide, mutex-guarded table of
 * makers and builds the detectors; AddObservation then runs them and opens, extends or closes one
 * event per detector name. An event is shared between the in-progress map and the two pending
 * lists, which UnrecordedFaults and EndedFaults hand over and empty.
 */
#include "agents/afd/detector.h"

#include <algorithm>

#include <fmt/format.h>

#include "afd/detector/pile_up/pile_up.h"
#include "afd/detector/stall/stall.h"
#include "core/sync/mutex.h"
#include "core/uuid/rand.h"

namespace qz::afd {
namespace {

// The detector kinds that registration names can ask for.
struct Kinds {
  // Filling the table needs no lock: kinds() constructs this as a function-local static, so other
  // threads wait until it is complete.
  Kinds() {
    makers["stall"] = [](std::string_view configName) -> std::unique_ptr<detector::Detector> {
      return detector::stall::New(configName == "disk" ? detector::stall::DefaultDiskConfig
                                                       : detector::stall::DefaultConfig);
    };
    makers["pile-up"] = [](std::string_view) { return detector::pile_up::New(); };
  }
  sync::Mutex mu;
  std::map<std::string, DetectorMaker, std::less<>> makers QZ_GUARDED_BY(mu);
};

Kinds& kinds() {
  static Kinds k;
  return k;
}

void appendKeepingNewest(std::vector<std::shared_ptr<api_client::Event>>& list,
                         std::shared_ptr<api_client::Event> event) {
  list.push_back(std::move(event));
  // A sixteenth entry pushes out the oldest one, leaving 15.
  if (list.size() > FaultDetector::kMaxListedFaults) {
    list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(
                                                list.size() - FaultDetector::kMaxListedFaults));
  }
}

}  // namespace

void AddDetectorKind(std::string detectorName, DetectorMaker maker) {
  Kinds& k = kinds();
  sync::MutexLock lock(k.mu);
  k.makers[std::move(detectorName)] = std::move(maker);
}

std::optional<Error> FaultDetector::Register(const std::vector<std::string>& names) {
  std::map<std::string, std::unique_ptr<detector::Detector>, std::less<>> table;
  for (const std::string& name : names) {
    std::string_view detectorName = name;
    std::string_view configName;
    // Exactly one colon splits the name: "stall:disk" gives "stall" and "disk", while "a:b:c" is
    // looked up whole, with an empty configuration name.
    if (const size_t colon = name.find(':');
        colon != std::string::npos && name.find(':', colon + 1) == std::string::npos) {
      detectorName = std::string_view(name).substr(0, colon);
      configName = std::string_view(name).substr(colon + 1);
    }
    // The maker is copied under the lock and called after its release, so a maker may itself use
    // AddDetectorKind without deadlock.
    DetectorMaker maker;
    {
      Kinds& k = kinds();
      sync::MutexLock lock(k.mu);
      if (auto it = k.makers.find(detectorName); it != k.makers.end()) {
        maker = it->second;
      }
    }
    if (!maker) {
      return Error(fmt::format("afd: unknown detector \"{}\"", name));
    }
    table[name] = maker(configName);
  }
  detectors_ = std::move(table);
  return std::nullopt;
}

// Severities 6, 9, 7 and then no fault make one event with Duration 3 and Score 9, listed as begun
// at the first observation and as ended at the fourth.
bool FaultDetector::AddObservation(const telemetry::LittleObservation& o) {
  bool faulty = false;
  for (auto& [name, det] : detectors_) {
    std::optional<Fault> f = det->Update(o.Throughput, o.Concurrency);
    auto ongoing = ongoingFaults_.find(name);
    if (f) {
      faulty = true;
      f->Duration = 1;
      if (ongoing != ongoingFaults_.end()) {
        api_client::Event& e = *ongoing->second;
        e.Score = std::max(e.Score, f->Severity);
        e.Duration += 1;
        continue;
      }
      auto event = std::make_shared<api_client::Event>();
      event->Start = o.Timestamp.Seconds();
      event->UUID = uuid::Rand();
      event->Duration = static_cast<double>(f->Duration);
      event->Score = f->Severity;
      event->Category = name;
      ongoingFaults_[name] = event;
      // Falling off this list does not end a fault: ongoingFaults_ still holds the event.
      appendKeepingNewest(unrecordedFaults_, event);
    } else if (ongoing != ongoingFaults_.end()) {
      appendKeepingNewest(endedFaults_, ongoing->second);
      ongoingFaults_.erase(ongoing);
    }
  }
  return faulty;
}

const detector::Detector* FaultDetector::Find(std::string_view name) const {
  const auto it = detectors_.find(name);
  return it == detectors_.end() ? nullptr : it->second.get();
}

std::vector<std::shared_ptr<api_client::Event>> FaultDetector::UnrecordedFaults() {
  return std::exchange(unrecordedFaults_, {});
}

std::vector<std::shared_ptr<api_client::Event>> FaultDetector::EndedFaults() {
  return std::exchange(endedFaults_, {});
}

}  // namespace qz::afd
