#pragma once

// The two wire encodings of observations for the aggregator.
//
// Text: one line per observation, "HOST NAME VALUE TYPE" (HOST and its space left out when
// the host is 0); durations ("t") are written in microseconds with the suffix "us".
//
// Binary: packets of a 16-byte header (length, record count, host, timestamp; big-endian)
// followed by records of an 8-byte IEEE 754 value, the type letter, the name length and the
// name. All observations of a packet share host and timestamp, taken from the first.
//
// Pure functions; safe from any task.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "core/telemetry/sample.h"

namespace qz::aggregator {

inline constexpr size_t kMaxDatagramBytes = 508;
inline constexpr size_t kMaxStreamPacketBytes = 65270;
inline constexpr size_t kPacketHeaderBytes = 16;
inline constexpr size_t kRecordFixedBytes = 10;
// The record's length byte cannot describe a longer name.
inline constexpr size_t kMaxNameBytes = 255;

// AppendValue appends the shortest decimal that reads back to the same double, never in
// exponent form ("1.5", "42", "0.001", "NaN", "+Inf").
void AppendValue(std::string& out, double value);

// AppendTextLine appends one observation's line, without a line feed.
void AppendTextLine(std::string& out, const telemetry::Observation& obs);
// The same line for a point of a sample from `host`, without making the observation first.
void AppendTextLine(std::string& out, uint64_t host, const telemetry::Point& point);

// EncodeObservationsBinbuf encodes a packet from the front of `obs` into `packet` (replacing
// its contents): as many observations as fit within `capacity` bytes, in order, and returns
// how many; 0 when not even the first fits. A name longer than 255 bytes never fits: its
// length byte could not describe it, and on a stream the wrong length would corrupt every
// packet after it.
size_t EncodeObservationsBinbuf(std::span<const telemetry::Observation> obs, std::string& packet,
                                size_t capacity);

// EncodeSampleBinbuf does the same for the points of a sample from `from` on, in the order
// GetObservations gives them, without making the observations first; the sender's path.
size_t EncodeSampleBinbuf(const telemetry::Sample& sample,
                          telemetry::PointTable::const_iterator from, std::string& packet,
                          size_t capacity);

}  // namespace qz::aggregator
