/*
 * Reads a quoted 64-bit number strictly, so that each value has exactly one accepted spelling.
 */
#include "api_client/records/internal/fields.h"

#include <charconv>
#include <system_error>

namespace qz::api_client::internal::fields {

Result<void> readQuotedDecimal(const nlohmann::json& value, std::string_view key,
                               std::uint64_t& out) {
  if (!value.is_string()) {
    return mustBe(key, "a quoted decimal");
  }
  const auto& text = value.get_ref<const std::string&>();
  std::uint64_t n = 0;
  const char* end = text.data() + text.size();
  const auto result = std::from_chars(text.data(), end, n);
  // A lone "0" passes and "007" does not. from_chars alone would accept the zeros and stop without
  // error at the x of "12x", hence the end check.
  const bool leadingZero = text.size() > 1 && text[0] == '0';
  if (text.empty() || text[0] < '0' || text[0] > '9' || leadingZero || result.ec != std::errc() ||
      result.ptr != end) {
    return mustBe(key, "a quoted decimal");
  }
  out = n;
  return {};
}

}  // namespace qz::api_client::internal::fields
