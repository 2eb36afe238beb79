#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "agents/common/endpoints.h"
#include "qz_redis_metrics/options_doc.h"

namespace qz::redis_metrics {
namespace {

std::string readme() {
  std::ifstream in(QZ_README_PATH);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The README's table of stored credential keys names the keys the agent reads, in order.
TEST(ReadmeCredentialsTest, KeysMatchTheCode) {
  const std::string text = readme();
  const size_t from = text.find("<!-- credential-keys:begin -->");
  const size_t to = text.find("<!-- credential-keys:end -->");
  ASSERT_NE(from, std::string::npos);
  ASSERT_NE(to, std::string::npos);
  std::vector<std::string> got;
  std::istringstream in(text.substr(from, to - from));
  for (std::string line; std::getline(in, line);) {
    const size_t start = line.find("| `");
    if (start != std::string::npos) {
      got.push_back(line.substr(start + 3, line.find('`', start + 3) - start - 3));
    }
  }
  const std::vector<std::string> want(std::begin(common::kCredentialKeys),
                                      std::end(common::kCredentialKeys));
  EXPECT_EQ(got, want);
}

// README.md carries the options table between two markers; it must match the registry.
// Regenerate it with build/release/bin/qz-options-doc.
TEST(ReadmeOptionsTest, TableMatchesTheRegistry) {
  const std::string text = readme();
  const std::string begin = "<!-- options:begin -->\n";
  const std::string end = "<!-- options:end -->";
  const size_t from = text.find(begin);
  const size_t to = text.find(end);
  ASSERT_NE(from, std::string::npos);
  ASSERT_NE(to, std::string::npos);
  EXPECT_EQ(text.substr(from + begin.size(), to - from - begin.size()), OptionsMarkdown());
}

// The option names of the README table, in order.
std::vector<std::string> markdownOptions(const std::string& table) {
  std::vector<std::string> names;
  std::istringstream in(table);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("| `-")) {
      names.push_back(line.substr(4, line.find('`', 4) - 4));
    }
  }
  return names;
}

// The manual page's OPTIONS section carries the same options, in the same order, as the
// README table, each as a tagged paragraph with its description and default.
TEST(ManOptionsTest, SameOptionsAsTheReadmeTable) {
  const std::string man = OptionsMan();
  const std::vector<std::string> want = markdownOptions(OptionsMarkdown());
  ASSERT_GT(want.size(), 20u);
  std::vector<std::string> got;
  std::istringstream in(man);
  std::string line;
  while (std::getline(in, line)) {
    if (line != ".TP") {
      continue;
    }
    ASSERT_TRUE(std::getline(in, line));
    ASSERT_TRUE(line.starts_with(".B \\-")) << line;
    std::string name;
    // Undo the roff escaping of the minus signs in the name.
    for (size_t i = 5; i < line.size(); ++i) {
      if (line.compare(i, 2, "\\-") == 0) {
        name += '-';
        ++i;
      } else {
        name += line[i];
      }
    }
    got.push_back(name);
  }
  EXPECT_EQ(got, want);
}

// What roff would misread is escaped: a backslash, a minus that must not become a hyphen, a
// line that would start with a request. The defaults and descriptions of the real options
// hold such text.
TEST(ManOptionsTest, EscapesWhatRoffWouldMisread) {
  const std::string man = OptionsMan();
  struct Case {
    std::string_view name, want;
  };
  const Case cases[] = {
      {"option name", ".B \\-log\\-dir\n"},
      {"default with minus", "Default: \\(lq/etc/orvasta/qz\\-redis\\-metrics.conf,"},
      {"description with minus", "qz\\-aggregator agent\n"},
      {"empty default", "Default: (empty)\n"},
      {"description with a pipe", "Output type for logging (file|syslog|stderr)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NE(man.find(c.want), std::string::npos);
  }
  // No line may begin with a character that starts a request but a request of ours, and no
  // unescaped minus may stay in a name line.
  std::istringstream in(man);
  for (std::string line; std::getline(in, line);) {
    SCOPED_TRACE(line);
    if (line.starts_with('.')) {
      EXPECT_TRUE(line == ".TP" || line == ".br" || line.starts_with(".B ")) << line;
    }
    EXPECT_FALSE(line.starts_with('\''));
    for (size_t i = 0; i < line.size(); ++i) {
      if (line[i] == '-') {
        EXPECT_TRUE(i > 0 && line[i - 1] == '\\') << "bare minus at " << i;
      }
    }
  }
}

}  // namespace
}  // namespace qz::redis_metrics
