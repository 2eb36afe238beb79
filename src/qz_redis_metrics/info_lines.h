#pragma once

// The lines of a reply in INFO's form ("key:value" lines ending in "\r\n", "#" section
// headers, empty lines between sections), as INFO and CLUSTER INFO give them.

#include <cstddef>
#include <cstring>
#include <string_view>

namespace qz::redis_metrics {

// NextInfoLine takes the next line off the front of reply, passing over empty lines and
// section headers: true with the line, false once the reply is used up. A line ends at the
// first "\r\n"; a lone "\r" or "\n" is part of the line.
inline bool NextInfoLine(std::string_view& reply, std::string_view& line) {
  while (!reply.empty()) {
    size_t end = std::string_view::npos;
    for (size_t from = 0; from < reply.size();) {
      const void* cr = std::memchr(reply.data() + from, '\r', reply.size() - from);
      if (cr == nullptr) {
        break;
      }
      const auto at = static_cast<size_t>(static_cast<const char*>(cr) - reply.data());
      if (at + 1 < reply.size() && reply[at + 1] == '\n') {
        end = at;
        break;
      }
      from = at + 1;
    }
    line = reply.substr(0, end);
    reply.remove_prefix(end == std::string_view::npos ? reply.size() : end + 2);
    if (!line.empty() && line.front() != '#') {
      return true;
    }
  }
  return false;
}

// NextInfoField takes the next "key:value" line off the front of reply, passing over empty
// lines, section headers and lines without a colon: true with its key (up to the first colon)
// and value (the rest of the line), false once the reply is used up. Lines end as in
// NextInfoLine.
inline bool NextInfoField(std::string_view& reply, std::string_view& key,
                          std::string_view& value) {
  std::string_view line;
  while (NextInfoLine(reply, line)) {
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      continue;
    }
    key = line.substr(0, colon);
    value = line.substr(colon + 1);
    return true;
  }
  return false;
}

}  // namespace qz::redis_metrics
