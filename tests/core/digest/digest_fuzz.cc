// libFuzzer entry: random bytes as statement text, with random flags, delimiters and cut
// length taken from the first bytes of the input.
//
// Input layout: two bytes of flags, one mode byte (bit 0: two delimiter bytes follow; bit 1:
// cut the text at a length taken from the remaining bits), then the statement.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "core/digest/digest.h"

namespace {

void check(bool ok) {
  if (!ok) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using qz::digest::SqlDigestFlags;
  if (size < 3) {
    return 0;
  }
  const auto flags = static_cast<SqlDigestFlags>(data[0] | (data[1] << 8));
  const std::uint8_t mode = data[2];
  data += 3;
  size -= 3;
  char delimiterBytes[2] = {0, 0};
  std::vector<std::string_view> delimiters;
  if ((mode & 1) != 0 && size >= 2) {
    delimiterBytes[0] = static_cast<char>(data[0]);
    delimiterBytes[1] = static_cast<char>(data[1]);
    delimiters.emplace_back(delimiterBytes, 2);
    data += 2;
    size -= 2;
  }
  std::size_t maxLen = qz::digest::kMaxDigestLen;
  if ((mode & 2) != 0 && size > 0) {
    maxLen = static_cast<std::size_t>(mode >> 2) % size;
  }

  // A buffer of exactly the text's size, so that any access past it is caught.
  std::vector<char> buf(data, data + size);
  const qz::digest::DigestResult r =
      qz::digest::internal::DigestWithMaxLen(buf, flags, delimiters, maxLen);
  check(r.digest.size() <= size);
  check(r.digest.empty() || r.digest.data() == buf.data());
  check(r.truncated == (size > maxLen));
  if (r.comments) {
    check(r.comments->size() >= 5);
    check(r.comments->starts_with("/* ") && r.comments->ends_with("*/"));
  }
  for (const qz::digest::Tag& tag : r.tags) {
    check(!tag.Name.empty() && !tag.Value.empty());
  }
  return 0;
}
