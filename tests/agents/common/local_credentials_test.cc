#include "agents/common/local_credentials.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/redis_server.h"

namespace qz::common {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kPassword = "s3cret-pw";

TEST(LocalCredentialsTest, ReadsTheKeysOfStoredCredentials) {
  auto creds = ParseLocalCredentials(
      R"({"host": "127.0.0.1", "port": 6380, "pass": "s3cret-pw", "user": "mon", "db": "9",
          "tls": true, "tls-ca-file": "/etc/orvasta/ca.pem", "socket": null,
          "extra": "kept"})");
  ASSERT_TRUE(creds.has_value()) << creds.error().Message();
  const Endpoint want = {{"host", "127.0.0.1"},
                         {"port", "6380"},
                         {"pass", kPassword},
                         {"user", "mon"},
                         {"db", "9"},
                         {"tls", "true"},
                         {"tls-ca-file", "/etc/orvasta/ca.pem"},
                         {"socket", ""},
                         {"extra", "kept"}};
  EXPECT_EQ(*creds, want);
  auto empty = ParseLocalCredentials(" {}\n");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

TEST(LocalCredentialsTest, RefusesWhatIsNotAnObjectOfTextAndNeverQuotesIt) {
  struct Case {
    const char* name;
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"cut short", R"({"pass": "s3cret-pw")", "not valid JSON at line 1, column 21"},
      {"a bare word", "{\n  \"pass\": s3cret-pw\n}", "not valid JSON at line 2, column 11"},
      {"empty", "", "not valid JSON at line 1, column 1"},
      {"a list", R"(["s3cret-pw"])", "a list where a JSON object is expected"},
      {"a string", R"("s3cret-pw")", "a string where a JSON object is expected"},
      {"a list value", R"({"pass": ["s3cret-pw"]})", "the value of \"pass\" is a list, not text"},
      {"an object value", R"({"host": {"pass": "s3cret-pw"}})",
       "the value of \"host\" is an object, not text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto creds = ParseLocalCredentials(c.text);
    ASSERT_FALSE(creds.has_value());
    EXPECT_EQ(creds.error().Message(), c.error);
    EXPECT_THAT(creds.error().Message(), Not(HasSubstr(kPassword)));
  }
}

TEST(LocalCredentialsTest, TheFileIsOptionalAndAnyOtherTroubleNamesIt) {
  const std::string dir = testing::TempDir("qz-creds-");
  EXPECT_EQ(LocalCredentialsPath(nullptr, "qz-redis-metrics"), std::nullopt);
  EXPECT_EQ(LocalCredentialsPath("", "qz-redis-metrics"), std::nullopt);
  EXPECT_EQ(LocalCredentialsPath("/run/credentials/x.service", "qz-redis-metrics"),
            "/run/credentials/x.service/qz-redis-metrics");
  EXPECT_EQ(LocalCredentialsPath("/run/c/", "qz-redis-metrics"), "/run/c/qz-redis-metrics");

  const std::string path = dir + "/qz-redis-metrics";
  const auto write = [&path](const std::string& content) {
    std::filesystem::remove_all(path);
    std::ofstream(path) << content;
  };
  // No file, or an empty object: nothing given on the host.
  auto none = ReadLocalCredentials(path);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, std::nullopt);
  write("{}");
  auto empty = ReadLocalCredentials(path);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, std::nullopt);
  write(R"({"pass": "s3cret-pw"})");
  auto given = ReadLocalCredentials(path);
  ASSERT_TRUE(given.has_value());
  EXPECT_EQ(*given, (Endpoint{{"pass", kPassword}}));

  struct Case {
    const char* name;
    std::function<void()> make;
    std::string reason;
  };
  const Case cases[] = {
      {"not JSON", [&] { write(R"({"pass": s3cret-pw})"); }, "not valid JSON at line 1, column 10"},
      {"a directory",
       [&] {
         std::filesystem::remove_all(path);
         std::filesystem::create_directory(path);
       },
       "not a regular file"},
      {"too large", [&] { write(std::string(kMaxCredentialsFileBytes + 1, ' ')); },
       "larger than 65536 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    auto got = ReadLocalCredentials(path);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), "credentials file " + path + ": " + c.reason);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qz::common
