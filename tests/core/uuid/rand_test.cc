/*
 * Checks that Rand returns lower-case hex, two digits per random byte and 16 bytes by default, and
 * that two results differ.
 */
#include "core/uuid/rand.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>

namespace qz::uuid {
namespace {

using ::testing::MatchesRegex;

TEST(RandTest, LowerCaseHexOfTheAskedLength) {
  const std::string a = Rand();
  const std::string b = Rand();
  EXPECT_THAT(a, MatchesRegex("[0-9a-f]{32}"));
  EXPECT_THAT(b, MatchesRegex("[0-9a-f]{32}"));
  EXPECT_NE(a, b);
  EXPECT_THAT(Rand(4), MatchesRegex("[0-9a-f]{8}"));
  EXPECT_EQ(Rand(0), "");
}

TEST(RandTest, LongOutputUsesEveryDigit) {
  // 4096 random bytes leave a given hex digit unused with probability about 16 * (15/16)^8192.
  const std::string s = Rand(4096);
  ASSERT_EQ(s.size(), 8192u);
  // The set keeps one copy of each character, so 16 means that sixteen different ones occurred.
  EXPECT_EQ(std::set<char>(s.begin(), s.end()).size(), 16u);
}

}  // namespace
}  // namespace qz::uuid
