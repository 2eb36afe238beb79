#pragma once

// Reading the agent's status samples off a UDP aggregator sink, for the end-to-end tests.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "core/aggregator/decode.h"
#include "core/telemetry/sample.h"
#include "support/aggregator_sink.h"

namespace qz::testing {

// AwaitStatusSample waits for a whole status sample at the sink and returns its points by name.
// A sample spans several datagrams, all with its timestamp; it is complete once a datagram of
// a later second arrives. With `host`, every packet must carry that host ID. A packet that
// does not decode, or no sample within the sink's waits, is a test failure (and nothing).
inline std::map<std::string, telemetry::Specimen> AwaitStatusSample(
    UdpSink& sink, std::optional<uint64_t> host = std::nullopt) {
  using namespace std::chrono_literals;
  std::map<uint32_t, std::map<std::string, telemetry::Specimen>> bySecond;
  for (int i = 0; i < 400; ++i) {
    auto datagram = sink.Receive(20s);
    if (!datagram) {
      break;
    }
    size_t used = 0;
    auto packet = aggregator::DecodePacket(*datagram, &used);
    if (!packet) {
      ADD_FAILURE() << packet.error().Message();
      continue;
    }
    if (host) {
      EXPECT_EQ(packet->Host, *host);
    }
    for (const auto& [second, points] : bySecond) {
      if (second < packet->Timestamp && points.contains("redis.status.uptime_in_seconds")) {
        return points;
      }
    }
    for (const auto& r : packet->Records) {
      bySecond[packet->Timestamp][r.Name] = r;
    }
  }
  ADD_FAILURE() << "no status sample arrived";
  return {};
}

}  // namespace qz::testing
