// The request pieces the resource calls hand to the client core: the query suffix, the
// path escape and the byte-stream bodies.
#include "api_client/internal/request.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "support/string_reader.h"

namespace qz::api_client {
namespace {

// Pins exact output text for the query builder, the path escape and the JSON stream, and counts
// with a shared atomic how often a wrapped source is closed.
TEST(BuildQueryStringTest, SortsAndEscapes) {
  const Params empty;
  const Params range{{"until", "9"}, {"from", "1"}};
  // Query escaping writes a space as + and é as its two UTF-8 bytes, %C3%A9.
  const Params special{{"q", "a b&c=d/é"}, {"k y", "~._-"}};
  EXPECT_EQ(buildQueryString(nullptr), "");
  EXPECT_EQ(buildQueryString(&empty), "");
  EXPECT_EQ(buildQueryString(&range), "?from=1&until=9");
  EXPECT_EQ(buildQueryString(&special), "?k+y=~._-&q=a+b%26c%3Dd%2F%C3%A9");
}

TEST(PathEscapeTest, KeepsOneSegment) {
  EXPECT_EQ(internal::PathEscape("qz-redis-metrics"), "qz-redis-metrics");
  // A path space is %20, not +; an escaped slash cannot split the segment.
  EXPECT_EQ(internal::PathEscape("a/b?c#d e"), "a%2Fb%3Fc%23d%20e");
  EXPECT_EQ(internal::PathEscape("x:y@z"), "x:y@z");
}

TEST(StreamTest, ClosesItsSourceOnceThroughReadOnceCloser) {
  auto closes = std::make_shared<std::atomic<int>>(0);
  readOnceCloser once(std::make_unique<stream>(std::make_unique<testing::StringReader>("", closes),
                                               "text/plain", false));
  EXPECT_TRUE(once.Close());
  // The second Close reports success without reaching the source, so closes stays 1.
  EXPECT_TRUE(once.Close());
  EXPECT_EQ(*closes, 1);

  auto json = streamJson(StringMap{{"a", "b"}});
  ASSERT_TRUE(json);
  EXPECT_EQ(json->contentType(), "application/json");
  EXPECT_TRUE(json->gzipIt());
  char buf[64];
  // One Read must return all 9 bytes.
  auto n = json->Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string_view(buf, *n), R"({"a":"b"})");  // no line feed
}

}  // namespace
}  // namespace qz::api_client
