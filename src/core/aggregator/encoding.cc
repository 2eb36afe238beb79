#include "core/aggregator/encoding.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <string_view>

namespace qz::aggregator {
namespace {

// Writes the low `bytes` bytes of v at out, most significant first.
template <int bytes>
void putBigEndian(char* out, uint64_t v) {
  for (int i = 0; i < bytes; ++i) {
    out[i] = static_cast<char>((v >> (8 * (bytes - 1 - i))) & 0xff);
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

namespace {

void appendTextLine(std::string& out, uint64_t host, std::string_view name, double value,
                    uint8_t type) {
  if (host != 0) {
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof buf, host);
    out.append(buf, res.ptr);
    out.push_back(' ');
  }
  out += name;
  out.push_back(' ');
  if (type == telemetry::kTypeTiming) {
    AppendValue(out, value / 1000);
    out += "us";
  } else {
    AppendValue(out, value);
  }
  out.push_back(' ');
  out.push_back(static_cast<char>(type));
}

}  // namespace

void AppendTextLine(std::string& out, const telemetry::Observation& obs) {
  appendTextLine(out, obs.Host, obs.Name, obs.Value, obs.Type);
}

void AppendTextLine(std::string& out, uint64_t host, const telemetry::Point& point) {
  appendTextLine(out, host, point.Name.View(), point.Value, point.Type);
}

namespace {

// What a record is made of, without copying the name.
struct RecordView {
  std::string_view name;
  double value;
  uint8_t type;
};

// Encodes one packet from [first, last); `record` gives each element's RecordView.
template <class It, class Record>
size_t encodePacket(uint64_t host, uint32_t timestamp, It first, It last, std::string& packet,
                    size_t capacity, Record record) {
  packet.clear();
  if (first == last || capacity < kPacketHeaderBytes) {
    return 0;
  }
  // Count what fits first, so that the packet is sized once and then written straight.
  size_t total = kPacketHeaderBytes;
  size_t records = 0;
  It fit = first;
  for (; fit != last; ++fit) {
    const RecordView r = record(*fit);
    if (r.name.size() > kMaxNameBytes || total + kRecordFixedBytes + r.name.size() > capacity) {
      break;
    }
    total += kRecordFixedBytes + r.name.size();
    ++records;
  }
  if (records == 0) {
    return 0;
  }
  packet.resize(total);
  char* out = packet.data();
  putBigEndian<2>(out, total);
  putBigEndian<2>(out + 2, records);
  putBigEndian<8>(out + 4, host);
  putBigEndian<4>(out + 12, timestamp);
  out += kPacketHeaderBytes;
  for (It it = first; it != fit; ++it) {
    const RecordView r = record(*it);
    putBigEndian<8>(out, std::bit_cast<uint64_t>(r.value));
    out[8] = static_cast<char>(r.type);
    out[9] = static_cast<char>(r.name.size());
    r.name.copy(out + kRecordFixedBytes, r.name.size());
    out += kRecordFixedBytes + r.name.size();
  }
  return records;
}

}  // namespace

size_t EncodeObservationsBinbuf(std::span<const telemetry::Observation> obs, std::string& packet,
                                size_t capacity) {
  if (obs.empty()) {
    packet.clear();
    return 0;
  }
  // The packet header takes host and time from the first observation.
  return encodePacket(obs.front().Host, obs.front().Timestamp.Seconds(), obs.begin(), obs.end(),
                      packet, capacity, [](const telemetry::Observation& o) {
                        return RecordView{o.Name, o.Value, o.Type};
                      });
}

size_t EncodeSampleBinbuf(const telemetry::Sample& sample,
                          telemetry::PointTable::const_iterator from, std::string& packet,
                          size_t capacity) {
  return encodePacket(sample.Host, sample.Timestamp.Seconds(), from, sample.Points.end(), packet,
                      capacity, [](const telemetry::Point& p) {
                        return RecordView{p.Name.View(), p.Value, p.Type};
                      });
}

}  // namespace qz::aggregator
