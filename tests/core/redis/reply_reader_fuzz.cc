// libFuzzer entry for the reply reader as a connection uses it: bytes arrive in pieces of any
// size. The first input byte picks the piece sizes; the rest is what the server sent. Read in
// pieces, the bytes give exactly the replies (and the same error, at the same place) that they
// give when they arrive all at once; the reader never crashes.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/redis/wire.h"
#include "support/fuzz_check.h"

namespace {

using qz::Result;
using qz::redis::Reply;
using qz::redis::ReplyReader;
using qz::testing::FuzzCheck;

bool same(const Reply& a, const Reply& b) {
  if (a.type != b.type || a.str != b.str || a.integer != b.integer ||
      a.elements.size() != b.elements.size()) {
    return false;
  }
  for (size_t i = 0; i < a.elements.size(); ++i) {
    if (!same(a.elements[i], b.elements[i])) {
      return false;
    }
  }
  return true;
}

bool same(const Result<Reply>& a, const Result<Reply>& b) {
  if (a.has_value() != b.has_value()) {
    return false;
  }
  return a ? same(*a, *b) : a.error() == b.error();
}

// Every reply the reader gives until it needs more bytes or breaks.
void drain(ReplyReader& reader, std::vector<Result<Reply>>& out) {
  while (auto reply = reader.Next()) {
    const bool broken = !*reply && reply->error().Kind() != qz::ErrorKind::kServerReply;
    out.push_back(std::move(*reply));
    if (broken || out.size() > 10'000) {
      return;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  const size_t step = 1 + data[0] % 17;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

  ReplyReader whole;
  whole.Feed(bytes);
  std::vector<Result<Reply>> want;
  drain(whole, want);

  ReplyReader pieces;
  std::vector<Result<Reply>> got;
  for (size_t at = 0; at < bytes.size() && got.size() < want.size(); at += step) {
    pieces.Feed(bytes.substr(at, step));
    drain(pieces, got);
  }
  FuzzCheck(got.size() == want.size(), "pieces give as many replies as the whole");
  for (size_t i = 0; i < got.size() && i < want.size(); ++i) {
    FuzzCheck(same(got[i], want[i]), "pieces give the same replies as the whole");
  }
  return 0;
}
