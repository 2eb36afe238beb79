// libFuzzer entry: random bytes as the content of a fault file. Whatever decodes must encode
// again and decode to the same event, since agents pass these files on as they read them.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "api_client/event.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view content(reinterpret_cast<const char*>(data), size);
  const auto event = qz::api_client::UnmarshalEvent(content);
  if (!event) {
    return 0;
  }
  const auto line = qz::api_client::MarshalEventLine(*event);
  if (!line) {
    std::abort();
  }
  const auto again = qz::api_client::UnmarshalEvent(*line);
  if (!again || !(*again == *event)) {
    std::abort();
  }
  return 0;
}
