#include "agents/metricagent/config_init.h"

#include <gtest/gtest.h>

namespace qz::metricagent {
namespace {

TEST(SampleTextWhitelistTest, SplitsOnlyAtCommaAndSpace) {
  struct Case {
    std::string in;
    std::vector<uint64_t> ids;
    std::string error;
  };
  const Case cases[] = {
      {"", {}, ""},
      {"12, 34", {12, 34}, ""},
      {"18446744073709551615", {18446744073709551615u}, ""},
      {"12,34", {}, "strconv.ParseUint: parsing \"12,34\": invalid syntax"},
      {"12, x", {}, "strconv.ParseUint: parsing \"x\": invalid syntax"},
      {"12, ", {}, "strconv.ParseUint: parsing \"\": invalid syntax"},
      {"-1", {}, "strconv.ParseUint: parsing \"-1\": invalid syntax"},
      {"18446744073709551616",
       {},
       "strconv.ParseUint: parsing \"18446744073709551616\": value out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = ParseSampleTextWhitelist(c.in);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(got.has_value());
    std::map<uint64_t, bool> want;
    for (uint64_t id : c.ids) {
      want[id] = true;
    }
    EXPECT_EQ(*got, want);
  }
}

TEST(LogFilePathTest, JoinsDirectoryAndName) {
  EXPECT_EQ(LogFilePath("/var/log/orvasta/", "qz-redis-metrics", 1234),
            "/var/log/orvasta/qz-redis-metrics_1234.log");
  EXPECT_EQ(LogFilePath("logs", "a", 0), "logs/a_0.log");
}

}  // namespace
}  // namespace qz::metricagent
