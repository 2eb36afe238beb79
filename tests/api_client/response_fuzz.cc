// libFuzzer entry for the service API's response decoders: any body is read as the records the
// agent takes from the service (the stored configuration and the credentials, both text maps,
// and the agent and host records). Reading never fails hard; and a record read from a body
// must write and read back to itself, since the agent sends these records back to the service.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "api_client/agents.h"
#include "api_client/hosts.h"
#include "api_client/records/internal/json.h"
#include "api_client/records/internal/records_json.h"
#include "support/fuzz_check.h"

namespace {

using qz::testing::FuzzCheck;
namespace internal = qz::api_client::internal;

template <class T>
void readsBackToItself(const internal::Json& body) {
  T record{};
  internal::ReadJson(body, record);
  const auto text = internal::MarshalJson(record);
  if (!text) {
    return;  // a value JSON cannot carry
  }
  const auto again = internal::ParseJson(*text);
  FuzzCheck(again.has_value(), "what the writer writes parses");
  T reread{};
  internal::ReadJson(*again, reread);
  FuzzCheck(reread == record, "a record reads back to itself");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto json = internal::ParseJson(body);
  if (!json) {
    return 0;
  }
  qz::api_client::StringMap values;
  internal::ReadJson(*json, values);
  readsBackToItself<qz::api_client::Agent>(*json);
  readsBackToItself<qz::api_client::Host>(*json);
  return 0;
}
