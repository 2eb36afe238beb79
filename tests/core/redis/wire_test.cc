#include "core/redis/wire.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace qz::redis {
namespace {

constexpr size_t kMiB = size_t{1} << 20;

std::string bulk(size_t n) {
  return "$" + std::to_string(n) + "\r\n" + std::string(n, 'x') + "\r\n";
}

// A bulk string that takes exactly `total` bytes on the wire, its length line included.
std::string bulkTaking(size_t total) {
  size_t n = total - 5;  // "$" "\r\n" "\r\n" and at least one digit
  while (bulk(n).size() > total) {
    --n;
  }
  return bulk(n);
}

// `bytes` in pieces of `piece` bytes.
std::vector<std::string> inPieces(const std::string& bytes, size_t piece) {
  std::vector<std::string> out;
  for (size_t at = 0; at < bytes.size(); at += piece) {
    out.push_back(bytes.substr(at, piece));
  }
  return out;
}

// What a reader gave for pieces fed one by one, reading every reply after each piece as a
// connection does: the replies, and the error that broke it with the piece it came after.
struct Outcome {
  std::vector<Reply> replies;
  std::optional<Error> broken;
  size_t brokenAfter = 0;  // the number of pieces fed when it broke
};

Outcome feed(const std::vector<std::string>& pieces) {
  ReplyReader reader;
  Outcome out;
  for (size_t i = 0; i < pieces.size() && !out.broken; ++i) {
    reader.Feed(pieces[i]);
    while (auto reply = reader.Next()) {
      if (!*reply) {
        out.broken = reply->error();
        out.brokenAfter = i + 1;
        break;
      }
      out.replies.push_back(std::move(**reply));
    }
  }
  return out;
}

TEST(ReplyReaderTest, RepliesLargerThanTheBoundAreRefusedAsSoonAsTheyAre) {
  ASSERT_EQ(kMaxReplyBytes, 8 * kMiB);
  const std::string larger = "reply larger than 8388608 bytes";
  // Three strings of 3 MiB in nested lists: the third one's length line is where the reply
  // passes the bound.
  const std::string nested =
      "*2\r\n*2\r\n" + bulk(3 * kMiB) + bulk(3 * kMiB) + "*1\r\n" + bulk(3 * kMiB) + ":1\r\n";
  const std::string thirdLength = "$" + std::to_string(3 * kMiB) + "\r\n";
  const size_t thirdAt = nested.find(thirdLength, nested.size() / 2);
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    size_t replies;                     // given before it breaks, or in all when it does not
    std::optional<std::string> broken;  // why it broke
    size_t brokenAfter = 0;             // after how many pieces
  };
  const Case cases[] = {
      {"a string announcing 2 GB, at its length line",
       {"$2147483648\r\n"},
       0,
       "reply string of 2147483648 bytes is longer than 8388608",
       1},
      {"a string announcing 2 GB after its length line came in pieces",
       {"+OK\r\n$21474", "83648", "\r", "\nxxxx"},
       1,
       "reply string of 2147483648 bytes is longer than 8388608",
       4},
      {"a string announcing 2 GB in a list",
       {"*2\r\n$1\r\na\r\n$2147483648\r\nxx"},
       0,
       "reply string of 2147483648 bytes is longer than 8388608",
       1},
      {"a string announcing one byte past the bound",
       {"$" + std::to_string(kMaxReplyBytes + 1) + "\r\n"},
       0,
       "reply string of 8388609 bytes is longer than 8388608",
       1},
      {"a string of the bound's length, which its length line takes past it",
       {"$" + std::to_string(kMaxReplyBytes) + "\r\n"},
       0,
       larger,
       1},
      {"a status line fed 1 MiB at a time, never ended",
       inPieces("+" + std::string(9 * kMiB, 'x'), kMiB), 0, larger, 9},
      {"a reply taking exactly the bound, in pieces, then another",
       [] {
         auto p = inPieces(bulkTaking(kMaxReplyBytes), 64 * 1024);
         p.push_back("+OK\r\n");
         return p;
       }(),
       2, std::nullopt},
      {"a reply one byte past the bound, fed whole",
       {bulkTaking(kMaxReplyBytes + 1)},
       0,
       larger,
       1},
      {"a string of 9 MiB, fed whole",
       {bulk(9 * kMiB)},
       0,
       "reply string of 9437184 bytes is longer than 8388608",
       1},
      {"two replies of 5 MiB fed at once", {bulk(5 * kMiB) + bulk(5 * kMiB)}, 2, std::nullopt},
      {"nested lists taking 9 MiB, refused at the third string's length line",
       {nested.substr(0, thirdAt), nested.substr(thirdAt, thirdLength.size()),
        nested.substr(thirdAt + thirdLength.size())},
       0,
       larger,
       2},
      {"nested lists just under the bound",
       {"*2\r\n*2\r\n" + bulk(2 * kMiB) + bulk(2 * kMiB) + "*2\r\n" + bulk(2 * kMiB) +
        bulkTaking(2 * kMiB - 64)},
       1,
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome got = feed(c.pieces);
    EXPECT_EQ(got.replies.size(), c.replies);
    if (!c.broken) {
      EXPECT_FALSE(got.broken.has_value()) << got.broken->Message();
      continue;
    }
    if (!got.broken) {
      ADD_FAILURE() << "not refused";
      continue;
    }
    EXPECT_EQ(got.broken->Message(), *c.broken);
    EXPECT_EQ(got.broken->Kind(), ErrorKind::kNetwork);
    EXPECT_EQ(got.brokenAfter, c.brokenAfter);
  }
}

TEST(ReplyReaderTest, ARefusedReplyLeavesTheReaderBroken) {
  ReplyReader reader;
  reader.Feed("$2147483648\r\n");
  auto first = reader.Next();
  ASSERT_TRUE(first.has_value());
  ASSERT_FALSE(first->has_value());
  reader.Feed(std::string(1024, 'x') + "\r\n+OK\r\n");
  auto again = reader.Next();
  ASSERT_TRUE(again.has_value());
  ASSERT_FALSE(again->has_value());
  EXPECT_EQ(again->error(), first->error());
}

}  // namespace
}  // namespace qz::redis
