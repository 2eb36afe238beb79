#include "core/aggregator/encoding.h"

#include <bit>
#include <charconv>
#include <cmath>

namespace qz::aggregator {
namespace {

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

namespace {

// Encodes one packet from [first, last); `record` gives each element's name, value and type.
template <class It, class Record>
size_t encodePacket(uint64_t host, uint32_t timestamp, It first, It last, std::string& packet,
                    size_t capacity, Record record) {
  packet.clear();
  if (first == last || capacity < kPacketHeaderBytes) {
    return 0;
  }
  packet.resize(kPacketHeaderBytes);
  putBigEndian(packet, 4, host, 8);
  putBigEndian(packet, 12, timestamp, 4);
  size_t records = 0;
  for (It it = first; it != last; ++it) {
    const telemetry::Specimen& s = record(*it);
    if (s.Name.size() > kMaxNameBytes ||
        packet.size() + kRecordFixedBytes + s.Name.size() > capacity) {
      break;
    }
    const size_t at = packet.size();
    packet.resize(at + kRecordFixedBytes + s.Name.size());
    putBigEndian(packet, at, std::bit_cast<uint64_t>(s.Value), 8);
    packet[at + 8] = static_cast<char>(s.Type);
    packet[at + 9] = static_cast<char>(s.Name.size());
    s.Name.copy(packet.data() + at + kRecordFixedBytes, s.Name.size());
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

}  // namespace

size_t EncodeObservationsBinbuf(std::span<const telemetry::Observation> obs, std::string& packet,
                                size_t capacity) {
  if (obs.empty()) {
    packet.clear();
    return 0;
  }
  // Observations carry their own copies; the packet header takes host and time from the first.
  telemetry::Specimen scratch;
  return encodePacket(obs.front().Host, obs.front().Timestamp.Seconds(), obs.begin(), obs.end(),
                      packet, capacity,
                      [&scratch](const telemetry::Observation& o) -> const telemetry::Specimen& {
                        scratch.Name = o.Name;
                        scratch.Value = o.Value;
                        scratch.Type = o.Type;
                        return scratch;
                      });
}

size_t EncodeSampleBinbuf(const telemetry::Sample& sample, telemetry::PointMap::const_iterator from,
                          std::string& packet, size_t capacity) {
  return encodePacket(sample.Host, sample.Timestamp.Seconds(), from, sample.Points.end(), packet,
                      capacity,
                      [](const auto& entry) -> const telemetry::Specimen& { return entry.second; });
}

}  // namespace qz::aggregator
