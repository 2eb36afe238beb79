/*
 * Decodes one binary packet, checking each length against the packet's stated end before reading
 * what it covers.
 */
#include "core/aggregator/decode.h"

#include <bit>

#include <fmt/format.h>

#include "core/aggregator/encoding.h"

namespace qz::aggregator {
namespace {

// Bytes 01 02 give 258. The cast to uint8_t prevents sign extension of bytes above 0x7f. The
// caller must have checked that the range lies within b.
uint64_t readBigEndian(std::string_view b, size_t at, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) {
    v = (v << 8) | static_cast<uint8_t>(b[at + static_cast<size_t>(i)]);
  }
  return v;
}

}  // namespace

Result<DecodedPacket> DecodePacket(std::string_view bytes, size_t* used) {
  if (bytes.size() < kPacketHeaderBytes) {
    return Fail(fmt::format("packet header truncated: {} bytes", bytes.size()));
  }
  const size_t length = readBigEndian(bytes, 0, 2);
  const size_t count = readBigEndian(bytes, 2, 2);
  // From here on length is the limit, not bytes.size(), since what follows may be the next packet.
  if (length < kPacketHeaderBytes || length > bytes.size()) {
    return Fail(fmt::format("bad packet length {} with {} bytes at hand", length, bytes.size()));
  }
  DecodedPacket out;
  out.Host = readBigEndian(bytes, 4, 8);
  out.Timestamp = static_cast<uint32_t>(readBigEndian(bytes, 12, 4));
  size_t at = kPacketHeaderBytes;
  for (size_t i = 0; i < count; ++i) {
    if (at + kRecordFixedBytes > length) {
      return Fail(fmt::format("record {} truncated", i));
    }
    telemetry::Specimen s;
    s.Value = std::bit_cast<double>(readBigEndian(bytes, at, 8));
    s.Type = static_cast<uint8_t>(bytes[at + 8]);
    const size_t nameLen = static_cast<uint8_t>(bytes[at + 9]);
    at += kRecordFixedBytes;
    if (at + nameLen > length) {
      return Fail(fmt::format("record {} name truncated", i));
    }
    s.Name = std::string(bytes.substr(at, nameLen));
    at += nameLen;
    out.Records.push_back(std::move(s));
  }
  // One record named "cpu" must end at 16 + 10 + 3 = 29. Leftover bytes are an error, and used is
  // set only once this check passes.
  if (at != length) {
    return Fail(fmt::format("packet length {} but records end at {}", length, at));
  }
  *used = length;
  return out;
}

}  // namespace qz::aggregator
