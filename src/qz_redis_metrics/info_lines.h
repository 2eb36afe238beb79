#pragma once

// The lines of a reply in INFO's form ("key:value" lines ending in "\r\n", "#" section
// headers, empty lines between sections), as INFO and CLUSTER INFO give them.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace qz::redis_metrics {

// NextInfoLine takes the next line off the front of reply, passing over empty lines and
// section headers: true with the line (without its line end), false once the reply is used
// up. A line ends at the first "\r\n"; a lone "\r" or "\n" is part of the line.
inline bool NextInfoLine(std::string_view& reply, std::string_view& line) {
  while (!reply.empty()) {
    const char* const begin = reply.data();
    const char* const end = begin + reply.size();
    const char* at = begin;
    const char* lineEnd = end;
    while (const void* cr = std::memchr(at, '\r', static_cast<size_t>(end - at))) {
      at = static_cast<const char*>(cr) + 1;
      if (at != end && *at == '\n') {
        lineEnd = at - 1;
        break;
      }
    }
    line = std::string_view(begin, static_cast<size_t>(lineEnd - begin));
    reply.remove_prefix(lineEnd == end ? reply.size() : line.size() + 2);
    if (!line.empty() && line.front() != '#') {
      return true;
    }
  }
  return false;
}

// NextInfoField takes the next "key:value" line off the front of reply, passing over empty
// lines, section headers and lines without a colon: true with its key (up to the first colon)
// and value (the rest of the line), false once the reply is used up. Lines end as for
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

// ShortDigits reads s when it is a short run of decimal digits and nothing else, as nearly
// every value of INFO is: at most maxDigits of them, so that the sum cannot overflow. False for
// any other text, which the general readers (std::from_chars) take.
inline bool ShortDigits(std::string_view s, size_t maxDigits, uint64_t& v) {
  if (s.empty() || s.size() > maxDigits) {
    return false;
  }
  uint64_t n = 0;
  for (const char ch : s) {
    const auto digit = static_cast<unsigned>(static_cast<unsigned char>(ch) - '0');
    if (digit > 9) {
      return false;
    }
    n = n * 10 + digit;
  }
  v = n;
  return true;
}

// No int64 overflows at 18 digits; no integer of 15 digits rounds as a double.
inline constexpr size_t kShortIntDigits = 18;
inline constexpr size_t kExactDoubleDigits = 15;

// InfoKeys is what a reader of INFO replies remembers from one reply to the next: for each key
// the server reports, a T that the reader made of it when it first met the key, and the order
// in which the keys came. A server reports the same keys in the same order every second, so a
// line costs one comparison with the key expected there (a search for the colon and a hashed
// look-up when it is another); the reader classifies a key, and makes the names of its points,
// once.
//
// Owned by its reader; not locked.
template <class T>
class InfoKeys {
 public:
  // Starts a reply: the first look-up expects the key that came first in the previous one.
  void Begin() { prev_ = nullptr; }

  // What the "key:value" line yields, with its key (up to the first colon) and value (the
  // rest); null for a line without a colon. A key met for the first time is stored with the T
  // that make(key) returns.
  template <class Make>
  const T* Lookup(std::string_view line, std::string_view& key, std::string_view& value,
                  Make&& make) {
    // The key expected here ends the line's key when the line goes on with a colon: keys hold
    // no colon, so that one is the first. The line is then known without searching it.
    Entry* expected = prev_ != nullptr ? prev_->next : first_;
    if (expected != nullptr) {
      const size_t n = expected->text.size();
      if (line.size() > n && line[n] == ':' && sameBytes(line.data(), expected->text.data(), n)) {
        key = line.substr(0, n);
        value = line.substr(n + 1);
        prev_ = expected;
        return &expected->value;
      }
    }
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      return nullptr;
    }
    key = line.substr(0, colon);
    value = line.substr(colon + 1);
    return &lookupKey(key, make);
  }

  size_t size() const { return keys_.size(); }
  // Forgets every key.
  void Clear() {
    first_ = nullptr;
    prev_ = nullptr;
    keys_.clear();
  }

 private:
  struct KeyHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  struct Entry {
    T value;
    std::string_view text;  // the map's own key; it holds no colon
    Entry* next = nullptr;  // the key that followed this one in the latest reply
  };

  // Whether the n bytes at a and b are equal; for the short keys of INFO this costs a few
  // loads where a call to memcmp would cost more than the comparison.
  static bool sameBytes(const char* a, const char* b, size_t n) {
    uint64_t x = 0;
    uint64_t y = 0;
    if (n < sizeof x) {
      for (size_t i = 0; i < n; ++i) {
        if (a[i] != b[i]) {
          return false;
        }
      }
      return true;
    }
    // Whole words, then the last word again (overlapping the one before).
    for (size_t i = 0; i + sizeof x <= n; i += sizeof x) {
      std::memcpy(&x, a + i, sizeof x);
      std::memcpy(&y, b + i, sizeof y);
      if (x != y) {
        return false;
      }
    }
    std::memcpy(&x, a + n - sizeof x, sizeof x);
    std::memcpy(&y, b + n - sizeof y, sizeof y);
    return x == y;
  }

  // What key, a line's text up to its first colon, yields; the way of any line that does not
  // start with the key expected there.
  template <class Make>
  [[gnu::noinline]] const T& lookupKey(std::string_view key, Make& make) {
    auto it = keys_.find(key);
    if (it == keys_.end()) {
      it = keys_.emplace(std::string(key), Entry{.value = make(key), .text = {}, .next = nullptr})
               .first;
      it->second.text = it->first;
    }
    Entry* e = &it->second;
    // Learn the order of this reply for the next one.
    (prev_ != nullptr ? prev_->next : first_) = e;
    prev_ = e;
    return e->value;
  }

  // Entries do not move once made, so they may point at one another.
  std::unordered_map<std::string, Entry, KeyHash, std::equal_to<>> keys_;
  Entry* first_ = nullptr;  // the first key of the latest reply
  Entry* prev_ = nullptr;   // the key of the line before, in the reply being read
};

}  // namespace qz::redis_metrics
