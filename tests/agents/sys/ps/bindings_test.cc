/*
 * Runs binding-list texts through ParseBindings with and without name resolution and compares the
 * outcome with the expected addresses and namespace, or with nullopt for a refused text. Most host
 * names are answered by a resolver defined in the test, so those results do not depend on the
 * machine. Only the localhost test asks the system, and it therefore accepts either loopback
 * address.
 */
#include "agents/sys/ps/bindings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qz::sys::ps {
namespace {

using Strings = std::vector<std::string>;

TEST(ParseBindingsTest, WithoutResolution) {
  struct Case {
    std::string_view in;
    std::optional<Bindings> want;
  };
  const Case cases[] = {
      {"127.0.0.1:6379,[::1]:6379", Bindings(Strings{"127.0.0.1:6379", "[::1]:6379"}, "")},
      {"0:6379", Bindings(Strings{"[::]:6379"}, "")},
      {"::1:6379,10.0.0.1:7000", Bindings(Strings{"[::1]:6379", "10.0.0.1:7000"}, "")},
      {"ns1@(127.0.0.1:6379)", Bindings(Strings{"127.0.0.1:6379"}, "ns1")},
      {"ns1@(0:1,[::1]:2)", Bindings(Strings{"[::]:1", "[::1]:2"}, "ns1")},
      {"", std::nullopt},
      {",", std::nullopt},
      {"127.0.0.1:6379,", std::nullopt},
      {"localhost:6379", std::nullopt},
      {"127.0.0.1:6379,localhost:6379", std::nullopt},
      {"127.0.0.1", std::nullopt},
      {"@(127.0.0.1:6379)", std::nullopt},
      {"ns1@(127.0.0.1:6379", std::nullopt},
      {"ns1@()", std::nullopt},
      {"ns1@)", std::nullopt},
      {"ns1@127.0.0.1:6379", std::nullopt},
      {"a@(b@(127.0.0.1:1))", std::nullopt},
      {"ns1@(127.0.0.1:6379)x", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ParseBindings(c.in, false), c.want);
  }
}

TEST(ParseBindingsTest, JoinsBackToTheNormalisedText) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {{"127.0.0.1:6379,[::1]:6379", "127.0.0.1:6379,[::1]:6379"},
                        {"0:6379", "[::]:6379"},
                        {"[::ffff:127.0.0.1]:1,::0001:2", "127.0.0.1:1,[::1]:2"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    const auto b = ParseBindings(c.in, false);
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(b->GetBinds(), c.want);
    EXPECT_TRUE(b->Namespace().empty());
  }
  // Joining no addresses gives an empty text, although the parser refuses that text as input.
  EXPECT_EQ(Bindings({}, "").GetBinds(), "");
}

TEST(ParseBindingsTest, ResolvesHostNamesAndSorts) {
  // "db" answers with the IPv6 address first, so the expected order cannot come from the
  // resolver's own.
  const common::Resolver fake = [](const std::string& host) -> Result<Strings> {
    if (host == "db") {
      return Strings{"::1", "127.0.0.1"};
    }
    if (host == "empty") {
      return Strings{};
    }
    return Fail("lookup " + host + ": no such host");
  };
  struct Case {
    std::string_view in;
    std::optional<Bindings> want;
  };
  const Case cases[] = {
      {"db:6379,10.0.0.1:1", Bindings(Strings{"10.0.0.1:1", "127.0.0.1:6379", "[::1]:6379"}, "")},
      {"ns@(db:1)", Bindings(Strings{"127.0.0.1:1", "[::1]:1"}, "ns")},
      {"0:5", Bindings(Strings{"[::]:5"}, "")},
      {"db:1,missing:1", std::nullopt},
      {"empty:1", std::nullopt},
      {"db", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ParseBindings(c.in, true, fake), c.want);
  }
}

TEST(ParseBindingsTest, ResolvesLocalhostWithTheSystemResolver) {
  const auto b = ParseBindings("localhost:6379", true);
  ASSERT_TRUE(b.has_value());
  // An empty list would pass both the sort check and the loop below.
  ASSERT_FALSE(b->Bind().empty());
  EXPECT_TRUE(std::is_sorted(b->Bind().begin(), b->Bind().end()));
  for (const std::string& entry : b->Bind()) {
    SCOPED_TRACE(entry);
    EXPECT_TRUE(entry == "127.0.0.1:6379" || entry == "[::1]:6379");
  }
}

TEST(SetDefaultNetNamespaceTest, ReturnsCallableRestore) {
  const auto restore = SetDefaultNetNamespace();
  // Ends the test before an empty callable could be invoked.
  ASSERT_TRUE(static_cast<bool>(restore));
  restore();
}

}  // namespace
}  // namespace qz::sys::ps
