#pragma once

// Event is the record with which the agent reports a noteworthy occurrence: its own start and
// shutdown, trouble connecting to the database, a restart of the monitored server, a changed
// server setting, and the begin or end of a detected fault. The same record, in the same
// JSON form, is posted to the service API, written to fault files that sibling agents read,
// and passed between tasks through queues.
//
// Event is a plain value with no locking: producers fill a fresh record and queues carry
// copies. Whoever holds an Event owns it; a producer that keeps updating one must not share
// it with another task at the same time.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error/error.h"

namespace qz::api_client {

// Fields in the order of the keys of the JSON form.
struct Event {
  std::uint32_t Start = 0;   // seconds since the Unix epoch (UTC) when it began
  std::string UUID{};        // 32 lower-case hex characters from uuid::Rand
  std::uint64_t Host = 0;    // the monitored host's identifier
  std::string Type{};        // short title, e.g. "Agent Startup"; events are grouped by it
  std::string Category{};    // fault events: the detector's registered name
  std::string Metric{};      // the metric concerned, or empty
  double Duration = 0;       // fault events: consecutive faulty observations
  std::string Level{};       // "info" or "warn"
  double Score = 0;          // fault events: the largest severity seen
  std::uint64_t Digest = 0;  // query identifier; 0 in this agent
  std::string Message{};     // human-readable description
  std::string Meta{};        // free-form extra data
  std::string Action{};
  std::uint32_t Alert = 0;
  bool Internal = false;

  friend bool operator==(const Event&, const Event&) = default;
};

// MarshalEvent writes the compact JSON object: keys in field order, "category", "action",
// "alert" and "internal" left out when empty, zero or false, every other key always present.
// "digest" is a decimal inside a JSON string. Floats take the shortest decimal form that reads
// back to the same value. Texts escape '"', '\\', control characters, and also '<', '>', '&',
// U+2028 and U+2029 (as \u003c and so on) so the text is safe inside HTML and script; bytes
// that are not valid UTF-8 become U+FFFD. A NaN or infinite Duration or Score has no JSON
// form and makes this fail.
Result<std::string> MarshalEvent(const Event& event);

// MarshalEventLine is MarshalEvent followed by one line feed: the form of a single event
// written to a stream (a fault file, a request body).
Result<std::string> MarshalEventLine(const Event& event);

// UnmarshalEvent reads one JSON object (surrounding white space allowed). Unknown keys are
// ignored; missing keys and null values leave the field at its zero value; "digest" must be a
// quoted decimal. Anything else (malformed JSON, a value of the wrong type or out of range)
// fails with a message naming the problem.
Result<Event> UnmarshalEvent(std::string_view json);

}  // namespace qz::api_client
