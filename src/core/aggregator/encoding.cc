#include "core/aggregator/encoding.h"

#include <bit>
#include <charconv>
#include <cmath>

namespace qz::aggregator {
namespace {

void appendBigEndian(std::string& out, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) {
    out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  }
}

void putBigEndian(std::string& out, size_t at, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) {
    out[at + static_cast<size_t>(i)] = static_cast<char>((v >> (8 * (bytes - 1 - i))) & 0xff);
  }
}

}  // namespace

void AppendValue(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  if (std::isinf(value)) {
    out += value > 0 ? "+Inf" : "-Inf";
    return;
  }
  // The longest fixed form of a double is about 330 characters (tiny subnormals).
  char buf[400];
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  out.append(buf, res.ptr);
}

void AppendTextLine(std::string& out, const telemetry::Observation& obs) {
  if (obs.Host != 0) {
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof buf, obs.Host);
    out.append(buf, res.ptr);
    out.push_back(' ');
  }
  out += obs.Name;
  out.push_back(' ');
  if (obs.Type == telemetry::kTypeTiming) {
    AppendValue(out, obs.Value / 1000);
    out += "us";
  } else {
    AppendValue(out, obs.Value);
  }
  out.push_back(' ');
  out.push_back(static_cast<char>(obs.Type));
}

size_t EncodeObservationsBinbuf(std::span<const telemetry::Observation> obs, std::string& packet,
                                size_t capacity) {
  packet.clear();
  if (obs.empty() || capacity < kPacketHeaderBytes) {
    return 0;
  }
  const telemetry::Observation& first = obs.front();
  packet.resize(kPacketHeaderBytes);
  putBigEndian(packet, 4, first.Host, 8);
  putBigEndian(packet, 12, first.Timestamp.Seconds(), 4);
  size_t records = 0;
  for (const telemetry::Observation& o : obs) {
    if (o.Name.size() > kMaxNameBytes ||
        packet.size() + kRecordFixedBytes + o.Name.size() > capacity) {
      break;
    }
    appendBigEndian(packet, std::bit_cast<uint64_t>(o.Value), 8);
    packet.push_back(static_cast<char>(o.Type));
    packet.push_back(static_cast<char>(o.Name.size()));
    packet += o.Name;
    ++records;
  }
  if (records == 0) {
    packet.clear();
    return 0;
  }
  putBigEndian(packet, 0, packet.size(), 2);
  putBigEndian(packet, 2, records, 2);
  return records;
}

}  // namespace qz::aggregator
