#include <gtest/gtest.h>

#include <string_view>

#include "core/digest/digest.h"

namespace qz::digest {
namespace {

TEST(NormaliseTagTest, PlainForm) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"web", "web"},
      {"Prod-2", "prod_2"},
      {"a--b", "a_b"},
      {"-lead", "lead"},
      {"trail-", "trail_"},
      {"a_-b", "a_b"},
      {"Host_01", "host_01"},
      {"\xc3\xa9t\xc3\xa9", "t_"},
      {"--", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(internal::NormaliseTag(c.in, false), c.want);
  }
}

TEST(NormaliseTagTest, CompactForm) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      // Identifiers that end in digits or a hexadecimal tail are cut before the tail.
      {"web01", "w_"},  // e and b are hexadecimal letters too
      {"Server12", "server_"},
      {"app_be12", "app_"},
      {"task_3fa2", "task_"},
      {"prod_cafe", "pro_"},
      {"prom_cafe1", "prom_"},
      {"a1", "a_"},
      {"a_1", "a_"},
      {"x1gz", "x_"},
      // Words without such a tail stay whole.
      {"web", "web"},
      {"host", "host"},
      {"abc", "abc"},
      {"prod_ok", "prod_ok"},
      // Only the leading identifier counts, ":" and "=" are separators.
      {"web-01", "web_"},
      {"Web:Front=1", "web_front_"},
      {"job.main", "job_"},
      {"db.main", ""},
      // Hexadecimal values, numbers and nothing at all give nothing.
      {"cafe", ""},
      {"deadbeef12", ""},
      {"12ab", ""},
      {"-web", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(internal::NormaliseTag(c.in, true), c.want);
  }
}

}  // namespace
}  // namespace qz::digest
