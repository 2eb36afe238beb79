// Configuration files: the list, missing files, the JSON format and the number rule.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "config/config_fixture.h"

namespace qz::config {
namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;

// Feeds JSON to a Config, either through Parse with files in the test's directory or straight
// through readJsonBuffer, and checks the bound variables, the error text and the notes kept in
// UnreadFiles and UnknownKeys. SetUp binds one option of each value type the files are tried with.
// Files in ConfigFile count as defaults and may be absent, while a list given by argument or
// environment variable replaces them and must exist. Members take effect one at a time, so values
// applied before an error stay.
class FilesTest : public testing::ConfigTest {
 protected:
  void SetUp() override {
    ConfigTest::SetUp();
    cfg_.Init();
    cfg_.Add(&token_, "api-token", "token");
    cfg_.Add(&hostId_, "host-id", "host");
    cfg_.Add(&level_, "log-level", "level");
    cfg_.Add(&fetch_, "fetch-config", "fetch");
    cfg_.Add(&rate_, "robust-rate", "rate");
    cfg_.Add(&timeout_, "robust-timeout", "timeout");
  }

  // The starting values differ from what the files supply, so a member that was applied shows;
  // fetch_ starts true because the example file turns it off.
  std::string token_;
  uint64_t hostId_ = 0;
  int64_t level_ = 4;
  bool fetch_ = true;
  double rate_ = 1;
  std::chrono::nanoseconds timeout_ = 5s;
};

TEST_F(FilesTest, AppliesMembersOfTheExampleFile) {
  cfg_.ConfigFile =
      WriteFile("agent.conf",
                R"({"api-token": "abc", "host-id": 1234, "log-level": 6, "fetch-config": false,
          "robust-rate": 0.25, "robust-timeout": "1m30s", "unknown-option": [1, {"x": null}]})");
  // The unknown key holds an array with a null inside. A null is an error for a real option, but
  // the value of a key that names no option is not examined.
  ASSERT_TRUE(cfg_.Parse(Args{}).has_value());
  EXPECT_EQ(token_, "abc");
  EXPECT_EQ(hostId_, 1234u);
  EXPECT_EQ(level_, 6);
  EXPECT_FALSE(fetch_);
  EXPECT_EQ(rate_, 0.25);
  EXPECT_EQ(timeout_, 90s);
}

TEST_F(FilesTest, MissingDefaultFileIsSkippedButANamedOneIsAnError) {
  const std::string missing = PathOf("missing.conf");
  const std::string present = WriteFile("present.conf", R"({"log-level": 6})");
  cfg_.ConfigFile = missing + "," + present;
  // The absent first entry does not end the list; the second file still supplies 6.
  ASSERT_TRUE(cfg_.Parse(Args{}).has_value());
  EXPECT_EQ(level_, 6);

  Config named;
  named.SetEnvironment([] { return std::vector<std::string>{}; });
  named.ConfigFile = present;  // not read: the command line replaces the list
  // Naming the file on the command line turns the same absence into an error, and the existing
  // file in ConfigFile is no fallback.
  const auto r = named.Parse(Args{"-config-file", missing});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "open " + missing + ": No such file or directory");
}

TEST_F(FilesTest, NamedListFromTheEnvironmentMakesEveryFileRequired) {
  const std::string present = WriteFile("present.conf", R"({"log-level": 6})");
  const std::string missing = PathOf("missing.conf");
  // The variable maps to the config-file option, so the list counts as named even though the
  // command line is empty.
  environment_ = {"QZ_CONFIG_FILE=" + present + "," + missing};
  const auto r = cfg_.Parse(Args{});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "open " + missing + ": No such file or directory");
  // The first file was applied before the second failed to open, and the failure does not undo it.
  EXPECT_EQ(level_, 6);
}

TEST_F(FilesTest, EarlierFileWinsAndFirstErrorStopsTheList) {
  const std::string first = WriteFile("1.conf", R"({"log-level": 5})");
  const std::string second = WriteFile("2.conf", R"({"log-level": 6, "api-token": "two"})");
  const std::string bad = WriteFile("3.conf", R"({"host-id": "x"})");
  const std::string last = WriteFile("4.conf", R"({"robust-rate": 9})");
  cfg_.ConfigFile = first + "," + second + "," + bad + "," + last;
  const auto r = cfg_.Parse(Args{"-help"});
  ASSERT_FALSE(r.has_value());
  // Errors from a file start with its path, and the wording says option where command-line errors
  // say flag.
  EXPECT_EQ(r.error().Message(), bad + R"(: invalid value "x" for option host-id: parse error)");
  EXPECT_EQ(level_, 5);
  // The second file loses log-level to the first but still supplies api-token: precedence works
  // per option, not per file.
  EXPECT_EQ(token_, "two");
  // The fourth file would have set 9, so the default shows it was not applied.
  EXPECT_EQ(rate_, 1);
  // The error ends parsing before the usage screen.
  EXPECT_FALSE(exitStatus_.has_value());
}

TEST_F(FilesTest, UnreadableFileContributesNothingAndIsNoted) {
  // A directory opens but cannot be read.
  ASSERT_TRUE(cfg_.Parse(Args{"-config-file", dir_.string()}).has_value());
  EXPECT_EQ(level_, 4);
  // Even a named file is no error when it opens but cannot be read; this list is the only trace it
  // leaves.
  EXPECT_EQ(cfg_.UnreadFiles(),
            std::vector<std::string>{"read " + dir_.string() + ": Is a directory"});
}

// Of the default files, only those that are not there go unmentioned.
TEST_F(FilesTest, DefaultFileThatIsThereButCannotBeReadIsNoted) {
  // A regular file used as a directory, as in plain/below, fails to open because a path component
  // is not a directory. That counts as not being there, like a missing file.
  const std::string plain = WriteFile("plain", "{}");
  const std::string loop = PathOf("loop");
  // A link that points to itself cannot be resolved, so opening it fails for a reason other than
  // absence.
  ASSERT_EQ(::symlink(loop.c_str(), loop.c_str()), 0);
  const std::string sub = PathOf("sub");
  ASSERT_EQ(::mkdir(sub.c_str(), 0700), 0);
  const std::string present = WriteFile("present.conf", R"({"log-level": 6})");
  // Of the five entries the first two are absent, the next two are there but unusable, and the
  // last is good; the problems before it must not keep it from being read.
  cfg_.ConfigFile = PathOf("missing") + "," + plain + "/below," + loop + "," + sub + "," + present;
  ASSERT_TRUE(cfg_.Parse(Args{}).has_value());
  EXPECT_EQ(level_, 6);
  // The leading word tells which step failed: the link at open, the directory only at read.
  EXPECT_EQ(cfg_.UnreadFiles(),
            (std::vector<std::string>{"open " + loop + ": Too many levels of symbolic links",
                                      "read " + sub + ": Is a directory"}));
}

TEST_F(FilesTest, KeysThatAreNotOptionsAreNotedWithTheirFile) {
  // Underscores are not turned into dashes in files as they are for environment variables, so
  // api_token is unknown. The key help is an option and is therefore not noted.
  const std::string first =
      WriteFile("1.conf", R"({"api_token": "t", "log-level": 6, "host_id": 7, "help": false})");
  const std::string second = WriteFile("2.conf", R"({"redis-password": "x", "log-level": 2})");
  cfg_.ConfigFile = first + "," + second;
  ASSERT_TRUE(cfg_.Parse(Args{}).has_value());
  EXPECT_EQ(level_, 6);
  // The second file's log-level is ignored because it is already set, but it is a known option and
  // so stays out of this list.
  EXPECT_EQ(cfg_.UnknownKeys(),
            (std::vector<Config::UnknownKey>{
                {first, "api_token"}, {first, "host_id"}, {second, "redis-password"}}));
  EXPECT_TRUE(cfg_.UnreadFiles().empty());
}

TEST_F(FilesTest, NamedPipeDoesNotHoldParsing) {
  const std::string fifo = PathOf("fifo");
  // An ordinary open of a pipe for reading waits for a writer. None ever comes here, so a Config
  // that waited would hang the test.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const auto r = cfg_.Parse(Args{"-config-file", fifo});
  // Nothing was written: the file is empty, which is not a JSON object.
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Message().starts_with(fifo + ": ")) << r.error().Message();
}

TEST_F(FilesTest, WholeNumbersBecomeDigitsOthersTextWithTheExponentRule) {
  struct Case {
    std::string_view json;
    bool ok;
    std::string_view error = "";
  };
  // Whole numbers reach the option as plain digits, so 1.234567e6 arrives as 1234567. The limit is
  // 2^53, 9007199254740992: one more is rounded to a double and written with an exponent, which an
  // integer option rejects. A duration accepts a bare 0 but needs a unit for 15. The overflow of
  // 1e999 is reported by the JSON reader, so that message names no option.
  const Case cases[] = {
      {R"({"host-id": 999999})", true},
      {R"({"host-id": 1000000})", true},
      {R"({"host-id": 1234567})", true},
      {R"({"host-id": 1.234567e6})", true},
      {R"({"host-id": 9007199254740992})", true},
      {R"({"host-id": 9007199254740993})", false,
       R"(invalid value "9.007199254740992e+15" for option host-id: parse error)"},
      {R"({"host-id": 1e20})", false, R"(invalid value "1e+20" for option host-id: parse error)"},
      {R"({"host-id": "1000000"})", true},
      {R"({"host-id": 1234.0})", true},
      {R"({"host-id": 1.5})", false, R"(invalid value "1.5" for option host-id: parse error)"},
      {R"({"host-id": 1234567.5})", false,
       R"(invalid value "1.2345675e+06" for option host-id: parse error)"},
      {R"({"log-level": -2000000})", true},
      {R"({"host-id": -1})", false, R"(invalid value "-1" for option host-id: parse error)"},
      {R"({"log-level": 1e2})", true},
      {R"({"robust-rate": 1e-7})", true},
      {R"({"robust-rate": 1e999})", false, "number overflow parsing '1e999'"},
      {R"({"robust-timeout": 0})", true},
      {R"({"robust-timeout": 15})", false,
       R"(invalid value "15" for option robust-timeout: missing unit in duration "15")"},
      {R"({"fetch-config": "false"})", true},
      {R"({"fetch-config": 0})", true},
      {R"({"fetch-config": 2})", false,
       R"(invalid value "2" for option fetch-config: parse error)"},
      {R"({"api-token": 300})", true},
      {R"({"api-token": null})", false,
       "invalid value for option api-token: a JSON null is not an option value"},
      {R"({"api-token": ["a"]})", false,
       "invalid value for option api-token: a JSON array is not an option value"},
      {R"({"api-token": {}})", false,
       "invalid value for option api-token: a JSON object is not an option value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    // A fresh Config per case keeps every option unset; one set by an earlier case would be
    // skipped and its bad value would go unnoticed.
    Config cfg;
    uint64_t hostId = 0;
    int64_t level = 0;
    double rate = 0;
    std::chrono::nanoseconds timeout{};
    bool fetch = true;
    std::string token;
    cfg.Add(&hostId, "host-id", "");
    cfg.Add(&level, "log-level", "");
    cfg.Add(&rate, "robust-rate", "");
    cfg.Add(&timeout, "robust-timeout", "");
    cfg.Add(&fetch, "fetch-config", "");
    cfg.Add(&token, "api-token", "");
    const auto r = cfg.readJsonBuffer(c.json);
    EXPECT_EQ(r.has_value(), c.ok);
    if (!r) {
      EXPECT_EQ(r.error().Message(), c.error);
    }
  }
  // The converted texts, as a string option receives them.
  const std::pair<std::string_view, std::string_view> texts[] = {
      {"1000000", "1000000"},
      {"1234567.0", "1234567"},
      {"1e2", "100"},
      {"-0.0", "0"},
      {"-9007199254740992", "-9007199254740992"},
      {"0.25", "0.25"},
      {"1e-7", "1e-07"},
      {"2.5e20", "2.5e+20"},
  };
  // Negative zero loses its sign, and the digit form reaches down to -2^53 as well. The value
  // 2.5e20 is whole but beyond that limit, so it keeps an exponent, and 1e-7 gets a two-digit one.
  for (const auto& [number, text] : texts) {
    SCOPED_TRACE(number);
    Config cfg;
    std::string token;
    cfg.Add(&token, "api-token", "");
    ASSERT_TRUE(cfg.readJsonBuffer(R"({"api-token": )" + std::string(number) + "}").has_value());
    EXPECT_EQ(token, text);
  }
}

TEST_F(FilesTest, RejectsWhatIsNotAJsonObject) {
  struct Case {
    std::string_view name;
    std::string contents;
    std::string_view errorStart;
  };
  // Text that is not valid JSON fails as a parse error, while valid JSON of another kind is named
  // by its type. The case with a NUL gives its length of 9 because a plain C string would end
  // after the key.
  const Case cases[] = {
      {"empty", "", "parse error"},
      {"array", "[1, 2]", "the configuration is a JSON array, not an object"},
      {"string", R"("text")", "the configuration is a JSON string, not an object"},
      {"number", "12", "the configuration is a JSON number, not an object"},
      {"null", "null", "the configuration is a JSON null, not an object"},
      {"truncated", R"({"log-level": )", "parse error"},
      {"trailing garbage", R"({} x)", "parse error"},
      {"comment", "// c\n{}", "parse error"},
      {"invalid UTF-8 in a string", "{\"api-token\": \"\xff\xfe\"}", "parse error"},
      {"invalid UTF-8 in a key", "{\"\xc0\xaf\": 1}", "parse error"},
      {"bare invalid bytes", "\xff\xfe\x00\x01", "parse error"},
      {"NUL inside", std::string("{\"a\"\0: 1}", 9), "parse error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases can share cfg_, since a rejected document sets nothing here.
    const auto r = cfg_.readJsonBuffer(c.contents);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Message().starts_with(c.errorStart)) << r.error().Message();
    // The message is safe to log: no raw control or invalid bytes.
    for (char ch : r.error().Message()) {
      // The cast makes the failure text show 255 and not -1 for the byte 0xFF where char is
      // signed.
      const auto u = static_cast<unsigned char>(ch);
      EXPECT_TRUE(u >= 0x20 && u < 0x7F) << "byte " << int(u);
    }
  }
}

TEST_F(FilesTest, MembersBeforeABadValueStayApplied) {
  // Members are applied in the order they are written. Sorted by name, api-token would come before
  // host-id and would have been set.
  const auto r = cfg_.readJsonBuffer(
      R"({"log-level": 6, "nope": "x", "host-id": "bad", "api-token": "late"})");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(level_, 6);
  EXPECT_EQ(token_, "");
}

TEST_F(FilesTest, OptionsAlreadySetAreLeftAlone) {
  // Set marks the option as set just as a source does, so the file that follows may not change it.
  ASSERT_TRUE(cfg_.Set("log-level", "2").has_value());
  // The set option is skipped before its value is even looked at.
  ASSERT_TRUE(cfg_.readJsonBuffer(R"({"log-level": "loud", "api-token": "t"})").has_value());
  EXPECT_EQ(level_, 2);
  EXPECT_EQ(token_, "t");
}

TEST_F(FilesTest, HostileContentsNeverCrash) {
  // Deep nesting, long strings and random bytes: each gives a value or an error.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // The outermost value is an array, so this is refused whatever the nesting limit.
  EXPECT_FALSE(cfg_.readJsonBuffer(deep).has_value());
  const std::string deepMember =
      R"({"nope": )" + std::string(100000, '[') + std::string(100000, ']') + "}";
  // Here the nesting sits under an unknown key and must be accepted. A reader that used one stack
  // frame per level would need 100000 of them.
  EXPECT_TRUE(cfg_.readJsonBuffer(deepMember).has_value());
  // The fixed seed repeats the same inputs on every run with a given standard library, so a
  // failure can be reproduced.
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> byte(0, 255);
  const std::string alphabet = "{}[]\":,0123456789.eE+-tfnul\\ \xff\xc3\xa9";
  // The bounds of the distribution are inclusive, hence the minus one.
  std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
  for (int i = 0; i < 2000; ++i) {
    std::string s;
    const int len = i % 40;
    for (int j = 0; j < len; ++j) {
      // Even rounds draw from all byte values, odd rounds from characters common in JSON, which
      // get further into the parser. Lengths run from 0 to 39 and share the parity of i, so random
      // bytes come in even lengths and the alphabet in odd ones.
      s.push_back(i % 2 == 0 ? static_cast<char>(byte(rng)) : alphabet[pick(rng)]);
    }
    const auto r = cfg_.readJsonBuffer(s);
    EXPECT_TRUE(r.has_value() || !r.error().Message().empty());
  }
}

}  // namespace
}  // namespace qz::config
