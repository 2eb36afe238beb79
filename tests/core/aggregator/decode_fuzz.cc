// libFuzzer entry for the binary packet decoder: a stream of bytes is read packet by packet
// as a receiving aggregator would. Every packet the decoder accepts must come out of the
// encoder byte for byte the same when its records are encoded again, so the two sides of the
// wire can never disagree on a packet.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/aggregator/decode.h"
#include "core/aggregator/encoding.h"
#include "core/telemetry/sample.h"
#include "core/ts/ts.h"
#include "support/fuzz_check.h"

namespace {

using qz::testing::FuzzCheck;

void checkRoundTrip(std::string_view original, const qz::aggregator::DecodedPacket& packet) {
  if (packet.Records.empty() || original.size() > qz::aggregator::kMaxStreamPacketBytes) {
    return;
  }
  std::vector<qz::telemetry::Observation> obs;
  obs.reserve(packet.Records.size());
  for (const auto& r : packet.Records) {
    obs.push_back({.Host = packet.Host,
                   .Name = r.Name,
                   .Value = r.Value,
                   .Type = r.Type,
                   .Timestamp = qz::ts::Ts(packet.Timestamp)});
  }
  std::string again;
  const size_t n = qz::aggregator::EncodeObservationsBinbuf(
      obs, again, qz::aggregator::kMaxStreamPacketBytes);
  FuzzCheck(n == obs.size(), "every decoded record fits again");
  FuzzCheck(again == original, "re-encoding gives the same bytes");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  while (!rest.empty()) {
    size_t used = 0;
    auto packet = qz::aggregator::DecodePacket(rest, &used);
    if (!packet) {
      break;
    }
    FuzzCheck(used >= qz::aggregator::kPacketHeaderBytes && used <= rest.size(),
              "a packet's length lies within the bytes at hand");
    checkRoundTrip(rest.substr(0, used), *packet);
    rest.remove_prefix(used);
  }
  return 0;
}
