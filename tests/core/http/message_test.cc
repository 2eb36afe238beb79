#include "core/http/message.h"
#include "core/http/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace qz::http {
namespace {

TEST(CanonicalHeaderKeyTest, CapitalisesEachWord) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {{"x-qz-meta-host-id", "X-Qz-Meta-Host-Id"},
                        {"CONTENT-TYPE", "Content-Type"},
                        {"etag", "Etag"},
                        {"with space", "with space"},
                        {"", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CanonicalHeaderKey(c.in), c.want);
  }
}

TEST(URLErrorOpTest, CapitalisesTheMethod) {
  EXPECT_EQ(URLErrorOp("POST"), "Post");
  EXPECT_EQ(URLErrorOp("GET"), "Get");
  EXPECT_EQ(URLErrorOp("HEAD"), "Head");
}

}  // namespace
}  // namespace qz::http
