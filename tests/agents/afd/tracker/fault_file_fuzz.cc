// libFuzzer entry: random bytes as the content of a fault file. Whatever decodes must encode
// again and decode to the same event, since agents pass these files on as they read them.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "agents/afd/tracker/tracker.h"
#include "api_client/records/event.h"
#include "support/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using qz::testing::FuzzCheck;
  const std::string_view content(reinterpret_cast<const char*>(data), size);
  const auto event = qz::afd::tracker::DecodeFaultFile(content);
  if (!event) {
    FuzzCheck(!event.error().Message().empty(), "a refused file gets a reason");
    return 0;
  }
  const auto line = qz::api_client::MarshalEventLine(*event);
  FuzzCheck(line.has_value(), "a decoded event encodes");
  const auto again = qz::afd::tracker::DecodeFaultFile(*line);
  FuzzCheck(again.has_value() && *again == *event, "an encoded event decodes to itself");
  return 0;
}
