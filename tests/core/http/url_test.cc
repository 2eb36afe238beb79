#include "core/http/url.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace qz::http {
namespace {

URL mustParse(std::string_view text) {
  auto url = ParseURL(text);
  EXPECT_TRUE(url) << text << ": " << url.error().Message();
  return url ? *url : URL{};
}

TEST(ParseURLTest, SplitsTheParts) {
  const URL u = mustParse("HTTPS://user:p%40ss@Api.Example.com:8443/api/v2/x%20y?a=1&b=2#frag");
  EXPECT_EQ(u.Scheme, "https");
  EXPECT_TRUE(u.HasUser);
  EXPECT_EQ(u.User, "user");
  EXPECT_TRUE(u.HasPassword);
  EXPECT_EQ(u.Password, "p@ss");
  EXPECT_EQ(u.Host, "Api.Example.com:8443");
  EXPECT_EQ(u.Hostname(), "Api.Example.com");
  EXPECT_EQ(u.Port(), "8443");
  EXPECT_EQ(u.Path, "/api/v2/x%20y");
  EXPECT_EQ(u.RawQuery, "a=1&b=2");
  EXPECT_EQ(u.Fragment, "frag");
  EXPECT_EQ(u.RequestURI(), "/api/v2/x%20y?a=1&b=2");

  const URL v6 = mustParse("http://[::1]:6379");
  EXPECT_EQ(v6.Hostname(), "::1");
  EXPECT_EQ(v6.Port(), "6379");
  EXPECT_EQ(v6.RequestURI(), "/");

  // Bytes that may not stand raw in a request line are escaped; escapes are kept.
  EXPECT_EQ(mustParse("http://h/a b/\"q\"?x=a b").RequestURI(), "/a%20b/%22q%22?x=a%20b");
  EXPECT_EQ(mustParse("localhost:3128").Opaque, "3128");
  EXPECT_EQ(mustParse("AUTO").Path, "AUTO");
}

TEST(ParseURLTest, RejectsMalformedText) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {"127.0.0.1:3128",
       R"(parse "127.0.0.1:3128": first path segment in URL cannot contain colon)"},
      {":foo", R"(parse ":foo": missing protocol scheme)"},
      {"http://h:abc", R"(parse "http://h:abc": invalid port ":abc" after host)"},
      {"http://exa mple", R"(parse "http://exa mple": invalid character " " in host name)"},
      {"http://[::1", R"(parse "http://[::1": missing ']' in host)"},
      {"http://h/\x01", R"(parse "http://h/\x01": net/url: invalid control character in URL)"},
      {"http://h/%zz", R"(parse "http://h/%zz": invalid URL escape "%zz")"},
      {"http://a b@h", R"(parse "http://a b@h": net/url: invalid userinfo)"},
      // The password is never shown.
      {"socks5://me:secret@h:bad",
       R"(parse "socks5://me:xxxxx@h:bad": invalid port ":bad" after host)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto url = ParseURL(c.in);
    ASSERT_FALSE(url);
    EXPECT_EQ(url.error().Message(), c.want);
  }
}

}  // namespace
}  // namespace qz::http
