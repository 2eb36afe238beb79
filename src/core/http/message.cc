/*
 * Checks header names and values byte by byte and brings valid names to one spelling, so that a
 * response field is found whatever case the caller writes, as long as the map's keys have that
 * spelling.
 */
#include "core/http/message.h"

#include <algorithm>

#include "core/http/internal/text.h"

namespace qz::http {

bool ValidHeaderFieldName(std::string_view name) {
  static constexpr std::string_view kTokenExtra = "!#$%&'*+-.^_`|~";
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return internal::IsAlnum(c) || kTokenExtra.find(c) != std::string_view::npos;
  });
}

bool ValidHeaderFieldValue(std::string_view value) {
  return std::none_of(value.begin(), value.end(),
                      [](char c) { return internal::IsCTL(c) && c != '\t'; });
}

std::string CanonicalHeaderKey(std::string_view name) {
  if (!ValidHeaderFieldName(name)) {
    return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (!upper && c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    // Any byte but "-" clears the flag, so a digit uses it up: "x-1AB" becomes "X-1ab".
    upper = c == '-';
  }
  return out;
}

std::string HttpResponse::Get(std::string_view name) const {
  // An empty result can mean a missing field or an empty first value.
  const auto it = Headers.find(CanonicalHeaderKey(name));
  if (it == Headers.end() || it->second.empty()) {
    return "";
  }
  return it->second.front();
}

}  // namespace qz::http
