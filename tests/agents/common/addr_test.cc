/*
 * Table-driven checks of the address helpers: each test walks rows that pair an input text with
 * the result expected for it, and names the row in failures through a scoped trace. In the tables
 * an empty string, with port 0 where there is one, stands for a rejected input. Host-name lookups
 * run against a fake resolver passed in by the test, which makes answers and the record of calls
 * predictable. The system resolver is used only at the end, with expectations loose enough to hold
 * on differently configured hosts.
 */
#include "agents/common/addr.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace qz::common {
namespace {

TEST(GetIPTest, ReadsAddressesInCanonicalForm) {
  struct Case {
    std::string_view in;
    std::string_view want;  // empty: no address
    // Left at 0 in rejected rows, where the size is not compared.
    size_t bytes = 0;
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1", 4},
      {"[127.0.0.1]", "127.0.0.1", 4},
      {"::1", "::1", 16},
      {"[::1]", "::1", 16},
      {"::", "::", 16},
      {"::ffff:10.1.2.3", "10.1.2.3", 4},
      {"::FFFF:a01:203", "10.1.2.3", 4},
      {"::1.2.3.4", "::102:304", 16},
      {"2001:DB8:0:0:1:0:0:1", "2001:db8::1:0:0:1", 16},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1", 16},
      {"fe80:0:0:0:0:0:0:0", "fe80::", 16},
      {"0:0:1:0:0:0:1:0", "0:0:1::1:0", 16},
      {"", ""},
      {"1", ""},
      {"[]", ""},
      {"[::1", ""},
      {"::1]", ""},
      {"[[::1]]", ""},
      {"01.2.3.4", ""},
      {"256.1.1.1", ""},
      {"1.2.3", ""},
      {"fe80::1%eth0", ""},
      {"localhost", ""},
      {std::string_view("1.2.3.4\0junk", 12), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    const auto ip = GetIP(c.in);
    EXPECT_EQ(GetIPStr(c.in), c.want);
    if (c.want.empty()) {
      EXPECT_FALSE(ip.has_value());
    } else {
      // Must be an assertion that ends the test: the next line dereferences the optional.
      ASSERT_TRUE(ip.has_value());
      EXPECT_EQ(ip->Bytes().size(), c.bytes);
    }
  }
}

TEST(GetBindStrTest, NormalisesAddressAndPort) {
  struct Case {
    std::string_view in;
    std::string_view bind;  // GetBindStr
    std::string_view ip;    // GetIPandPortStr
    uint16_t port;          // GetIPandPortStr
  };
  // The port is what follows the last colon, so "::1:6379" reads as ::1 and 6379 even without
  // brackets. A lone "0" as host means the wildcard for binding only; the IP-and-port functions
  // reject it. Leading zeros in a port are accepted, signs are not.
  const Case cases[] = {
      {"127.0.0.1:6379", "127.0.0.1:6379", "127.0.0.1", 6379},
      {"[::1]:6379", "[::1]:6379", "::1", 6379},
      {"::1:6379", "[::1]:6379", "::1", 6379},
      {"[127.0.0.1]:80", "127.0.0.1:80", "127.0.0.1", 80},
      {"[::ffff:1.2.3.4]:80", "1.2.3.4:80", "1.2.3.4", 80},
      {"2001:db8::1:443", "[2001:db8::1]:443", "2001:db8::1", 443},
      {"10.0.0.1:0", "10.0.0.1:0", "10.0.0.1", 0},
      {"10.0.0.1:065535", "10.0.0.1:65535", "10.0.0.1", 65535},
      {"0:6379", "[::]:6379", "", 0},
      {"0:1", "[::]:1", "", 0},
      {"0:x", "", "", 0},
      {"0:", "", "", 0},
      {"localhost:6379", "", "", 0},
      {"1.2.3.4:70000", "", "", 0},
      {"1.2.3.4:", "", "", 0},
      {"1.2.3.4", "", "", 0},
      {"1.2.3.4:-1", "", "", 0},
      {"1.2.3.4:+1", "", "", 0},
      {"[::1]", "", "", 0},
      {"[::1]:", "", "", 0},
      {"[:]:80", "", "", 0},
      {"[::1]:80]:81", "", "", 0},
      {"::1:", "", "", 0},
      {"a:b:c", "", "", 0},
      {"1.2:80", "", "", 0},
      {"", "", "", 0},
      {"::", "", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(GetBindStr(c.in), c.bind);
    const auto [ip, port] = GetIPandPortStr(c.in);
    EXPECT_EQ(ip, c.ip);
    EXPECT_EQ(port, c.port);
    EXPECT_EQ(GetIPandPort(c.in).has_value(), !c.ip.empty());
  }
}

TEST(SplitHostAndPortTest, SplitsPlainHostPortOnly) {
  struct Case {
    std::string_view in;
    std::string_view host;
    uint16_t port;
  };
  // A failure clears both parts: ":6379" has a good port but still yields 0. A second colon or a
  // bracket rejects the text, so IPv6 addresses never pass here.
  const Case cases[] = {
      {"localhost:6379", "localhost", 6379},
      {"db.example.com:1", "db.example.com", 1},
      {"localhost", "", 0},
      {"localhost:", "", 0},
      {":6379", "", 0},
      {"a:b:1", "", 0},
      {"host:65536", "", 0},
      {"host:6x", "", 0},
      {"[::1]:1", "", 0},
      {"my host:1", "", 0},
      {"a,b:1", "", 0},
      {"u@h:1", "", 0},
      {"h!:1", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    const auto [host, port] = splitHostAndPort(c.in);
    EXPECT_EQ(host, c.host);
    EXPECT_EQ(port, c.port);
  }
}

TEST(GetOrResolveBindStrTest, UsesAddressOrResolvesHostName) {
  // Host names in the order they were looked up; the resolver below appends to it by reference.
  std::vector<std::string> asked;
  const Resolver fake = [&asked](const std::string& host) -> Result<std::vector<std::string>> {
    asked.push_back(host);
    if (host == "db") {
      return std::vector<std::string>{"10.0.0.2", "fe80::1%eth0", "2001:DB8::5", "::ffff:10.0.0.3",
                                      "not-an-ip"};
    }
    if (host == "nothing") {
      return std::vector<std::string>{};
    }
    return Fail("lookup " + host + ": no such host");
  };
  struct Case {
    std::string_view in;
    // No value means failure, while an empty list is a successful lookup that found nothing.
    std::optional<std::vector<std::string>> want;
  };
  // For "db" the zoned address and the non-address are dropped, and the other three keep their
  // order and get the port. "db:99999" fails on its port before any lookup, so "db" is asked for
  // once.
  const Case cases[] = {
      {"127.0.0.1:6379", std::vector<std::string>{"127.0.0.1:6379"}},
      {"0:6379", std::vector<std::string>{"[::]:6379"}},
      {"db:6380", std::vector<std::string>{"10.0.0.2:6380", "[2001:db8::5]:6380", "10.0.0.3:6380"}},
      {"nothing:1", std::vector<std::string>{}},
      {"unknown:1", std::nullopt},
      {"db", std::nullopt},
      {"db:99999", std::nullopt},
      {"d b:1", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(GetOrResolveBindStr(c.in, fake), c.want);
  }
  // Addresses never reach the resolver, and neither do malformed texts.
  EXPECT_EQ(asked, (std::vector<std::string>{"db", "nothing", "unknown"}));
}

// The system's resolver gives numeric addresses as they are written, and its failures name
// the host (up to a NUL byte, past which no resolver reads) with the resolver's reason.
TEST(SystemResolveTest, GivesAddressTextsOrTheReason) {
  using namespace std::string_literals;
  struct Case {
    // An owning string, so that the s-suffixed literal below keeps the bytes after its NUL.
    std::string host;
    std::vector<std::string> want;
    std::string error;  // when there is one
  };
  const Case cases[] = {
      {"127.0.0.1", {"127.0.0.1"}, ""},
      {"::1", {"::1"}, ""},
      {"2001:DB8:0:0:0:0:0:5", {"2001:db8::5"}, ""},
      {"127.0.0.1\0.example"s, {}, "lookup 127.0.0.1: invalid host name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    const auto got = SystemResolve(c.host);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
  // A name no resolver knows; offline the reason may be that no server answered instead.
  const auto unknown = SystemResolve("nonexistent.invalid");
  ASSERT_FALSE(unknown.has_value());
  const std::string message = unknown.error().Message();
  // Both wordings are glibc's own error texts.
  EXPECT_TRUE(message == "lookup nonexistent.invalid: Name or service not known" ||
              message == "lookup nonexistent.invalid: Temporary failure in name resolution")
      << message;
}

TEST(GetOrResolveBindStrTest, SystemResolverFindsLocalhost) {
  const auto got = GetOrResolveBindStr("localhost:6379");
  ASSERT_TRUE(got.has_value());
  // Without this an empty list would pass the loop below unchecked.
  ASSERT_FALSE(got->empty());
  for (const std::string& entry : *got) {
    SCOPED_TRACE(entry);
    // A host may map localhost to either address or both, so entries are checked one by one, not
    // the list as a whole.
    EXPECT_TRUE(entry == "127.0.0.1:6379" || entry == "[::1]:6379");
  }
}

}  // namespace
}  // namespace qz::common
