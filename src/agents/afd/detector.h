#pragma once

// FaultDetector is the registry of named detectors: it feeds every observation to all of
// them, turns their answers into fault events with a begin and an end, and keeps the events
// its user has not collected yet (at most 15 begun and 15 ended).
//
// The registry and its detectors belong to one task; nothing here is locked. A fault in
// progress is one Event that the registry keeps updating (its Duration counts the faulty
// observations, its Score keeps the largest severity); the lists hand out shared references
// to it, so a user that needs the values of one moment copies the event.

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "afd/detector/detector.h"
#include "api_client/records/event.h"
#include "core/error/error.h"
#include "core/telemetry/sample.h"

namespace qz::afd {

// Makes the detector for a detector name and a configuration name (the two halves of a
// registration name such as "stall:disk"). The registry knows "stall" ("stall:disk" takes
// the configuration for disk-bound servers, any other configuration name the default one) and
// "pile-up"; AddDetectorKind adds or replaces a kind, which is how tests put a detector of
// their own behind a name.
using DetectorMaker =
    std::function<std::unique_ptr<detector::Detector>(std::string_view configName)>;
void AddDetectorKind(std::string detectorName, DetectorMaker maker);

class FaultDetector {
 public:
  // Events kept in each list; older ones are dropped.
  static constexpr size_t kMaxListedFaults = 15;

  // Register replaces the table of detectors with one made from the names, in order (a
  // repeated name keeps the last). On an unknown name it fails with
  // `afd: unknown detector "NAME"` and keeps the current table. Faults in progress and the
  // lists are not touched.
  std::optional<Error> Register(const std::vector<std::string>& names);

  // AddObservation feeds one observation to every detector and returns whether any of them
  // reported a fault.
  bool AddObservation(const telemetry::LittleObservation& o);

  // The begun (respectively ended) faults not collected yet; the list is emptied.
  std::vector<std::shared_ptr<api_client::Event>> UnrecordedFaults();
  std::vector<std::shared_ptr<api_client::Event>> EndedFaults();

  size_t DetectorCount() const { return detectors_.size(); }
  // Find returns the detector registered under the full name, or nullptr.
  const detector::Detector* Find(std::string_view name) const;

 private:
  std::map<std::string, std::unique_ptr<detector::Detector>, std::less<>> detectors_;
  std::map<std::string, std::shared_ptr<api_client::Event>> ongoingFaults_;
  std::vector<std::shared_ptr<api_client::Event>> unrecordedFaults_;
  std::vector<std::shared_ptr<api_client::Event>> endedFaults_;
};

}  // namespace qz::afd
