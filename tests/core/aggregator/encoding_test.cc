/*
 * Checks both output formats for observations, text and binary, against exact expected output, and
 * runs binary packets back through the decoder. A packet is a 16-byte header followed by records
 * of 10 bytes plus the name. The encoder returns how many observations it packed, which can be
 * fewer than it was given, so callers have to look at the count.
 */
#include "core/aggregator/encoding.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/aggregator/decode.h"

namespace qz::aggregator {
namespace {

using telemetry::Observation;

// Exponents never appear, even for 1e21 or 1e-7, and the digits are just enough to read the same
// double back, which is why 0.1 + 0.2 needs seventeen of them.
TEST(TextEncodingTest, ValuesAreShortestFixedDecimals) {
  struct Case {
    double in;
    std::string_view want;
  };
  const Case cases[] = {
      {1.5, "1.5"},
      {42, "42"},
      {0.001, "0.001"},
      {1e21, "1000000000000000000000"},
      {1e-7, "0.0000001"},
      {0.1 + 0.2, "0.30000000000000004"},
      {-3, "-3"},
      {std::nan(""), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    // A fresh string for each case, because AppendValue adds to what is there.
    std::string out;
    AppendValue(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

TEST(TextEncodingTest, LinesCarryHostNameValueAndType) {
  struct Case {
    Observation obs;
    std::string_view want;
  };
  // Host 0 is left out together with its blank, and a value of type t is written as a duration:
  // 1500 nanoseconds become 1.5us.
  const Case cases[] = {
      {{7, "redis.status.mem_fragmentation_ratio", 1.5, 'g'},
       "7 redis.status.mem_fragmentation_ratio 1.5 g"},
      {{0, "redis.status.total_commands_processed", 12, 'd'},
       "redis.status.total_commands_processed 12 d"},
      {{9, "x.t", 1500, 't'}, "9 x.t 1.5us t"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    std::string out;
    AppendTextLine(out, c.obs);
    EXPECT_EQ(out, c.want);
  }
}

TEST(BinaryEncodingTest, ThreePointsMakeOnePacketByteForByte) {
  telemetry::Sample s{7, ts::Ts(100), {}};
  s.Add("a", 1, 'g');
  s.Add("bb", -2.5, 'd');
  s.Add("ccc", 0, 'c');
  const auto obs = s.GetObservations();
  std::string packet;
  ASSERT_EQ(EncodeObservationsBinbuf(obs, packet, kMaxDatagramBytes), 3u);
  // Lengths are given because the literals hold zero bytes. Numbers are big-endian; the header
  // opens with the length of the whole packet, then the record count. The record literals are
  // split so that a hex escape does not swallow a following a, b, c or d as another digit.
  const std::string want = std::string("\x00\x34\x00\x03", 4) +                  // 16+30+6 = 52
                           std::string("\x00\x00\x00\x00\x00\x00\x00\x07", 8) +  // host
                           std::string("\x00\x00\x00\x64", 4) +                  // ts 100
                           std::string(
                               "\x3f\xf0\x00\x00\x00\x00\x00\x00"
                               "g\x01"
                               "a",
                               11) +
                           std::string(
                               "\xc0\x04\x00\x00\x00\x00\x00\x00"
                               "d\x02"
                               "bb",
                               12) +
                           std::string(
                               "\x00\x00\x00\x00\x00\x00\x00\x00"
                               "c\x03"
                               "ccc",
                               13);
  EXPECT_EQ(packet, want);
  size_t used = 0;
  auto decoded = DecodePacket(packet, &used);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(used, packet.size());
  EXPECT_EQ(decoded->Host, 7u);
  EXPECT_EQ(decoded->Timestamp, 100u);
  ASSERT_EQ(decoded->Records.size(), 3u);
  EXPECT_EQ(decoded->Records[1], (telemetry::Specimen{"bb", -2.5, 'd'}));
}

TEST(BinaryEncodingTest, StopsAtCapacityAndRefusesUnfitNames) {
  std::vector<Observation> obs;
  for (int i = 0; i < 3; ++i) {
    obs.push_back({1, std::string(100, static_cast<char>('a' + i)), 1, 'g'});
  }
  std::string packet;
  // 16 + 2 x 110 = 236 fits in 250; a third record would not.
  EXPECT_EQ(EncodeObservationsBinbuf(obs, packet, 250), 2u);
  EXPECT_EQ(packet.size(), 236u);
  // The name alone is past the 255 a length byte can hold, and with header and record fields the
  // packet would take 16 + 10 + 483 = 509 bytes.
  EXPECT_EQ(EncodeObservationsBinbuf(std::vector<Observation>{{1, std::string(483, 'x'), 1, 'g'}},
                                     packet, kMaxDatagramBytes),
            0u);
  // A name the length byte cannot describe fits nowhere, not even in a stream packet.
  EXPECT_EQ(EncodeObservationsBinbuf(std::vector<Observation>{{1, std::string(256, 'x'), 1, 'g'}},
                                     packet, kMaxStreamPacketBytes),
            0u);
  // The string held 236 bytes after the first call, so the encoder replaces its output and does
  // not append to it.
  EXPECT_TRUE(packet.empty());
}

TEST(DecodeTest, RejectsTruncatedAndInconsistentPackets) {
  std::vector<Observation> obs{{1, "name", 1, 'g'}};
  std::string packet;
  ASSERT_EQ(EncodeObservationsBinbuf(obs, packet, kMaxDatagramBytes), 1u);
  size_t used = 0;
  // The packet has 16 + 10 + 4 = 30 bytes; each shorter prefix must fail, from no bytes at all to
  // one missing from the name.
  for (size_t cut = 0; cut < packet.size(); ++cut) {
    SCOPED_TRACE(cut);
    EXPECT_FALSE(DecodePacket(std::string_view(packet).substr(0, cut), &used).has_value());
  }
  std::string wrongCount = packet;
  // Byte 3 is the low byte of the record count, so the header now claims two records while its
  // length still covers one.
  wrongCount[3] = 2;
  EXPECT_FALSE(DecodePacket(wrongCount, &used).has_value());
}

}  // namespace
}  // namespace qz::aggregator
