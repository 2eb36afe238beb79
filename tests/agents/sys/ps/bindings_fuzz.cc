// libFuzzer entry for the binding-list parser: any text either is refused or yields a list
// whose own text form parses back to the same list.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "agents/sys/ps/bindings.h"
#include "support/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parsed = qz::sys::ps::ParseBindings(text, false);
  if (!parsed) {
    return 0;
  }
  qz::testing::FuzzCheck(!parsed->Bind().empty(), "a parsed list holds an address");
  const std::string binds = parsed->GetBinds();
  const std::string again =
      parsed->Namespace().empty() ? binds : parsed->Namespace() + "@(" + binds + ")";
  const auto reparsed = qz::sys::ps::ParseBindings(again, false);
  qz::testing::FuzzCheck(reparsed.has_value(), "the text form parses");
  qz::testing::FuzzCheck(*reparsed == *parsed, "the text form parses to the same list");
  return 0;
}
