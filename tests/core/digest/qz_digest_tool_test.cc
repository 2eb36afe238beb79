/*
 * Runs the digest command line tool inside the test process and compares its exit status, output
 * and error text with fixed expectations. Each test goes through runTool, which feeds the input
 * from a string and captures both output streams. The tag delimiters are shared by the whole
 * process, so runTool sets them back after each run and the cases do not depend on their order.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "core/digest/digest.h"
#include "core/digest/tag_delimiters.h"
#include "qz_digest/digest_tool.h"

namespace qz::digest_tool {
namespace {

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

// The arguments are views, so the text behind them must live until Run returns; the tests here
// pass string literals.
Outcome runTool(std::vector<std::string_view> args, std::string input) {
  std::istringstream in(std::move(input));
  std::ostringstream out;
  std::ostringstream err;
  const int status = Run(args, in, out, err);
  // The tag delimiter setting is process-wide; leave it as the next test expects it.
  EXPECT_TRUE(digest::SetTagDelimiters("= ").has_value());
  return {status, out.str(), err.str()};
}

TEST(QzDigestToolTest, PrintsOneObjectPerStatement) {
  struct Case {
    std::string_view name;
    std::vector<std::string_view> args;
    std::string input;
    std::string want;
  };
  const Case cases[] = {
      {"default flags",
       {},
       "SELECT 1 /* app=web */\nx IN (1,2)\n",
       "{\"digest\":\"select ?\",\"verb\":\"select\",\"tags\":[[\"app\",\"web\"]],"
       "\"comments\":null,\"truncated\":false}\n"
       "{\"digest\":\"x in (?)\",\"verb\":\"x\",\"tags\":[],\"comments\":null,"
       "\"truncated\":false}\n"},
      {"comments, last line without a line feed",
       {"--flags", "1024"},
       "SELECT \"q\" /* a \"b\" */",
       "{\"digest\":\"select \\\"q\\\"\",\"verb\":\"select\",\"tags\":[],"
       "\"comments\":\"/*  a \\\"b\\\" */\",\"truncated\":false}\n"},
      {"NUL separated, hexadecimal flags",
       {"-0", "--flags=0x401"},
       std::string("SELECT 'a'\n/* x */\0SELECT 2\0", 28),
       "{\"digest\":\"select ?\",\"verb\":\"select\",\"tags\":[],\"comments\":\"/*  x */\","
       "\"truncated\":false}\n"
       "{\"digest\":\"select ?\",\"verb\":\"select\",\"tags\":[],\"comments\":null,"
       "\"truncated\":false}\n"},
      {"tag delimiters",
       {"--tag-delimiters", ":;"},
       "x /* a:1;b:2 */",
       "{\"digest\":\"x\",\"verb\":\"x\",\"tags\":[[\"a\",\"1\"],[\"b\",\"2\"]],"
       "\"comments\":null,\"truncated\":false}\n"},
      {"bytes that are not UTF-8",
       {"--flags", "1024"},
       "caf\xc3\xa9 \xff\xc3 /* \xe9\x01\xed\xa0\x80 */",
       "{\"digest\":\"caf\xc3\xa9 \\u00ff\\u00c3\",\"verb\":\"\",\"tags\":[],"
       "\"comments\":\"/*  \\u00e9\\u0001\\u00ed\\u00a0\\u0080 */\",\"truncated\":false}\n"},
      {"empty input", {}, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome got = runTool(c.args, c.input);
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.out, c.want);
    EXPECT_EQ(got.err, "");
  }
}

TEST(QzDigestToolTest, OutputIsJson) {
  std::string input;
  for (int b = 1; b < 256; ++b) {
    // The line feed separates statements, so a space takes its place, and NUL is left out by
    // starting at 1. In ascending order '*' is followed by '+', so these bytes cannot close the
    // comment around them early.
    input += static_cast<char>(b == '\n' ? ' ' : b);
  }
  const Outcome got = runTool({"--flags", "1024"}, "/* " + input + " */ " + input + "\n");
  ASSERT_EQ(got.status, 0);
  // parse throws on malformed JSON, on invalid UTF-8 and on a second object after the first, and
  // each of these fails the test.
  const nlohmann::json parsed = nlohmann::json::parse(got.out);
  EXPECT_TRUE(parsed.at("comments").is_string());
  EXPECT_EQ(parsed.at("truncated"), false);
}

TEST(QzDigestToolTest, RejectsBadArguments) {
  struct Case {
    std::vector<std::string_view> args;
    std::string_view errorPart;
  };
  // 65536 is one more than 16 bits hold. "12x" shows that the whole value must be a number, and a
  // lone ":" is too short for a delimiter setting.
  const Case cases[] = {
      {{"--flags", "65536"}, "invalid --flags value"},
      {{"--flags", "12x"}, "invalid --flags value"},
      {{"--flags", "-1"}, "invalid --flags value"},
      {{"--flags"}, "--flags needs a value"},
      {{"--tag-delimiters", ":"}, "tag-delimiters"},
      {{"--verbose"}, "unknown argument"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.errorPart);
    const Outcome got = runTool(c.args, "SELECT 1\n");
    // Bad arguments end with status 2 before anything is printed, although the input holds a valid
    // statement.
    EXPECT_EQ(got.status, 2);
    EXPECT_EQ(got.out, "");
    EXPECT_NE(got.err.find(c.errorPart), std::string::npos) << got.err;
  }
  EXPECT_EQ(digest::TagDelimiters(), "= ");
}

}  // namespace
}  // namespace qz::digest_tool
