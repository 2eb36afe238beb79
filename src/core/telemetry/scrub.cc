/*
 * Cleans text in one pass, with the output's last byte as the only state it consults.
 */
#include <string>
#include <string_view>

#include "core/telemetry/sample.h"

namespace qz::telemetry {

std::string ScrubMetricNameComponent(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '?') {
      out.push_back(c);
    } else if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (!out.empty() && out.back() != '_') {
      // An input underscore lands here too, so "a__b" gives "a_b".
      out.push_back('_');
    }
  }
  return out;
}

}  // namespace qz::telemetry
