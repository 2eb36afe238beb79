#include <gtest/gtest.h>

#include <fstream>

#include "qz_redis_metrics/options_doc.h"

namespace qz::redis_metrics {
namespace {

// README.md carries the options table between two markers; it must match the registry.
// Regenerate it with build/release/bin/qz-options-doc.
TEST(ReadmeOptionsTest, TableMatchesTheRegistry) {
  std::ifstream in(QZ_README_PATH);
  const std::string readme{std::istreambuf_iterator<char>(in), {}};
  const std::string begin = "<!-- options:begin -->\n";
  const std::string end = "<!-- options:end -->";
  const size_t from = readme.find(begin);
  const size_t to = readme.find(end);
  ASSERT_NE(from, std::string::npos);
  ASSERT_NE(to, std::string::npos);
  EXPECT_EQ(readme.substr(from + begin.size(), to - from - begin.size()), OptionsMarkdown());
}

}  // namespace
}  // namespace qz::redis_metrics
