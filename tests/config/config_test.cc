// Sources and their precedence, the informational options, the environment and the
// reported configuration.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "config/config_fixture.h"

namespace qz::config {
namespace {

using Args = std::vector<std::string>;
using Dict = std::map<std::string, std::string>;

// Runs one Config through the command line, environment, files and later SetMultiple calls, and
// checks which source's value lands in the bound variables. SetUp binds the options to members of
// the fixture, so a test sees the outcome by reading those members. A test fills environment_ and
// ConfigFile before it calls Parse, because Parse is what consults them; SetMultiple then plays
// the source that arrives last. The recorded exit status, captured output and environment read
// count show how far Parse went.
class SourcesTest : public testing::ConfigTest {
 protected:
  void SetUp() override {
    // The base must run first: it creates the directory WriteFile needs and replaces output, exit
    // and environment before Parse can touch the real ones.
    ConfigTest::SetUp();
    cfg_.Init();
    cfg_.Add(&a_, "a", "option a");
    cfg_.Add(&b_, "b", "option b");
    cfg_.Add(&c_, "c", "option c");
    cfg_.Add(&d_, "d", "option d");
    cfg_.Add(&e_, "e", "option e");
    cfg_.Add(&level_, "log-level", "level");
  }

  // The shared starting text differs from every value the sources supply, so an option nobody set
  // can be told from one that was.
  std::string a_ = "default", b_ = "default", c_ = "default", d_ = "default", e_ = "default";
  int64_t level_ = 4;
};

TEST_F(SourcesTest, FirstSourceThatSetsAnOptionWins) {
  // The sources overlap in steps: a is given by all of them, b by all but the command line, c by
  // both files, d by the second file and the later call, e by that call alone. Each variable
  // therefore ends up naming the highest-ranked source that offered it.
  environment_ = {"QZ_A=env", "QZ_B=env"};
  const std::string first =
      WriteFile("first.json", R"({"a": "file1", "b": "file1", "c": "file1"})");
  const std::string second =
      WriteFile("second.json", R"({"a": "file2", "b": "file2", "c": "file2", "d": "file2"})");
  cfg_.ConfigFile = first + "," + second;
  ASSERT_TRUE(cfg_.Parse(Args{"-a", "cmd"}).has_value());
  // The options a and d are already set by now, so this call can only change e.
  cfg_.SetMultiple(Dict{{"a", "api"}, {"d", "api"}, {"e", "api"}});
  EXPECT_EQ(a_, "cmd");
  EXPECT_EQ(b_, "env");
  EXPECT_EQ(c_, "file1");
  EXPECT_EQ(d_, "file2");
  EXPECT_EQ(e_, "api");
  EXPECT_FALSE(exitStatus_.has_value());
}

TEST_F(SourcesTest, SetMultipleDropsBadValuesAndUnknownNames) {
  ASSERT_TRUE(cfg_.Parse(Args{}).has_value());
  // One bad entry does not spoil the batch: a is still applied although log-level and nope are
  // dropped.
  cfg_.SetMultiple(Dict{{"log-level", "verbose"}, {"nope", "1"}, {"a", "x"}});
  EXPECT_EQ(level_, 4);
  EXPECT_EQ(a_, "x");
  // The rejected value left the option unset, so a later source may still set it.
  cfg_.SetMultiple(Dict{{"log-level", "6"}, {"a", "y"}});
  EXPECT_EQ(level_, 6);
  // The first call set a to x, so the second call's y is ignored; the rule holds between two
  // SetMultiple calls too.
  EXPECT_EQ(a_, "x");
}

TEST_F(SourcesTest, BadEnvironmentValueIsDroppedAndFileMaySetIt) {
  environment_ = {"QZ_LOG_LEVEL=loud"};
  cfg_.ConfigFile = WriteFile("c.json", R"({"log-level": 6})");
  // Parse succeeds here, whereas a bad value on the command line or in a file makes it fail. The
  // option stays unset, which is what lets the file's 6 through.
  ASSERT_TRUE(cfg_.Parse(Args{}).has_value());
  EXPECT_EQ(level_, 6);
}

TEST_F(SourcesTest, EnvironmentPrefixMustNotHoldEquals) {
  // The first equals sign ends a variable's name, so Q=Z_A=x reads as a variable Q with the value
  // Z_A=x and such a prefix could never match.
  cfg_.EnvPrefix = "Q=Z";
  environment_ = {"Q=Z_A=x"};
  const auto r = cfg_.Parse(Args{"-a", "cmd"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "invalid character in environment prefix: '='");
  // The prefix is checked before the arguments are applied, so even the valid -a has no effect.
  EXPECT_EQ(a_, "default");
  EXPECT_EQ(environmentReads_, 0);
}

TEST_F(SourcesTest, NormalizeMapsVariablesToOptionNames) {
  const std::vector<std::string> env = {
      "QZ_LOG_LEVEL=6", "QZ_Api_Token=secret", "qz_log_level=1",
      "QZLOG=1",        "QZ_NO_EQUALS",        "PATH=/bin",
      "QZ_A=first",     "QZ_A=second",         "QZ_B=x=y",
      "QZ_C=",          "QZ_=empty-name",      "XQZ_D=1",
  };
  // Matching the prefix is case-sensitive; the rest of the name is lowercased and its underscores
  // become dashes, so QZ_Api_Token gives api-token. Only the first equals sign splits, leaving x=y
  // whole. A repeated variable keeps its last value, unlike repeated sources, where the first
  // wins. Empty names and values are kept.
  EXPECT_EQ(cfg_.Normalize(env), (Dict{{"log-level", "6"},
                                       {"api-token", "secret"},
                                       {"a", "second"},
                                       {"b", "x=y"},
                                       {"c", ""},
                                       {"", "empty-name"}}));
}

TEST_F(SourcesTest, EnvironmentSetsOptionsInAnyCaseAfterThePrefix) {
  environment_ = {"QZ_Log_Level=6", "qz_a=lower", "QZ_B=env"};
  ASSERT_TRUE(cfg_.Parse(Args{}).has_value());
  EXPECT_EQ(level_, 6);
  EXPECT_EQ(a_, "default");
  EXPECT_EQ(b_, "env");
}

TEST_F(SourcesTest, VersionOnlyFromTheCommandLine) {
  environment_ = {"QZ_VERSION=true", "QZ_A=env"};
  ASSERT_TRUE(cfg_.Parse(Args{}).has_value());
  EXPECT_FALSE(exitStatus_.has_value());
  EXPECT_EQ(out_.str(), "");
  // This shows that Parse went on to apply the environment instead of stopping at the version
  // variable.
  EXPECT_EQ(a_, "env");
}

TEST_F(SourcesTest, VersionPrintsAndExitsBeforeOtherSources) {
  environment_ = {"QZ_A=env"};
  ASSERT_TRUE(cfg_.Parse(Args{"-version", "-help"}).has_value());
  EXPECT_EQ(out_.str(), "qz-test version 9.8.7\n");
  // The replaced exit function returns, so Parse has to stop by itself: the -help that follows
  // prints nothing and the environment is not read.
  EXPECT_EQ(exitStatus_, 0);
  EXPECT_EQ(environmentReads_, 0);
  EXPECT_EQ(a_, "default");
}

TEST_F(SourcesTest, VersionInAFileHasNoEffect) {
  cfg_.ConfigFile = WriteFile("c.json", R"({"version": true})");
  ASSERT_TRUE(cfg_.Parse(Args{}).has_value());
  EXPECT_FALSE(exitStatus_.has_value());
  EXPECT_EQ(out_.str(), "");
}

TEST_F(SourcesTest, HelpFromAnySourceShowsValuesOfAllSources) {
  struct Case {
    std::string_view name;
    Args args;
    std::vector<std::string> env;
    std::string file;
  };
  const Case cases[] = {
      {"command line", {"-help", "-a", "cmd"}, {"QZ_B=env"}, R"({"c": "file"})"},
      {"short form", {"-h", "-a", "cmd"}, {"QZ_B=env"}, R"({"c": "file"})"},
      {"environment", {"-a", "cmd"}, {"QZ_B=env", "QZ_HELP=1"}, R"({"c": "file"})"},
      {"file", {"-a", "cmd"}, {"QZ_B=env"}, R"({"c": "file", "help": true})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a new Config, since options set by one case would refuse the values of the
    // next.
    Config cfg;
    std::ostringstream out;
    std::optional<int> status;
    std::string a = "default", b = "default", cc = "default";
    cfg.Name = "qz-test";
    cfg.Synopsis = "a test agent";
    cfg.EnvPrefix = "QZ";
    cfg.ConfigFile = WriteFile("help.json", c.file);
    cfg.SetOutput(out);
    cfg.SetExit([&status](int s) { status = s; });
    cfg.SetEnvironment([&c] { return c.env; });
    cfg.Add(&a, "a", "option a");
    cfg.Add(&b, "b", "option b");
    cfg.Add(&cc, "c", "option c");
    // Help waits until the files are read, unlike version; otherwise the value from the file could
    // not appear on the screen.
    ASSERT_TRUE(cfg.Parse(c.args).has_value());
    EXPECT_EQ(status, 0);
    const std::string screen = out.str();
    EXPECT_TRUE(screen.starts_with("qz-test is a test agent\n\n")) << screen;
    // One-letter names are padded to 27 columns, then one space before the value.
    const std::string pad(27, ' ');
    // The name takes 1 column and 26 of padding, and the separating space makes 27 spaces after
    // the letter.
    EXPECT_NE(screen.find("\n  -a" + pad + "\"cmd\"\n"), std::string::npos) << screen;
    EXPECT_NE(screen.find("\n  -b" + pad + "\"env\"\n"), std::string::npos) << screen;
    EXPECT_NE(screen.find("\n  -c" + pad + "\"file\"\n"), std::string::npos) << screen;
    // The trailing space in the pattern keeps the -help line from matching.
    EXPECT_EQ(screen.find("  -h "), std::string::npos) << screen;
  }
}

TEST_F(SourcesTest, CurrentConfigListsEveryOptionInClear) {
  bool internal = false;
  std::string token;
  Options options;
  // The last field is what comes back as Sensitive: false here, true for api-token.
  options["internal"] = Option{"hidden one", &internal, true, false};
  options["api-token"] = Option{"the token", &token, false, true};
  cfg_.AddMultiple(options);
  ASSERT_TRUE(cfg_.Parse(Args{"-api-token", "s3cret", "-internal"}).has_value());
  const CurrentOptions current = cfg_.CurrentConfig();
  std::vector<std::string> names;
  for (const auto& [name, option] : current) {
    names.push_back(name);
  }
  // Options that were never set are listed as well, in name order, together with the ones the
  // fixture did not add, such as config-file and help.
  EXPECT_EQ(names, (std::vector<std::string>{"a", "api-token", "b", "c", "config-file", "d", "e",
                                             "h", "help", "internal", "log-level", "version"}));
  // Sensitive only marks the value; the text itself comes back unmasked.
  EXPECT_EQ(current.at("api-token").Value, "s3cret");
  EXPECT_TRUE(current.at("api-token").Sensitive);
  EXPECT_EQ(current.at("internal").Value, "true");
  EXPECT_FALSE(current.at("internal").Sensitive);
  EXPECT_EQ(current.at("log-level").Value, "4");
  EXPECT_EQ(current.at("help").Value, "false");
}

TEST_F(SourcesTest, ArbitraryBytesNeverCrash) {
  // Every byte value in arguments, variables and values: each either parses or gives an
  // error; nothing else happens.
  std::vector<std::string> env;
  Args args;
  for (int i = 0; i < 256; ++i) {
    // The braces build the string from three characters, so a NUL in the middle is kept.
    const std::string bytes{'x', static_cast<char>(i), 'y'};
    env.push_back("QZ_LOG_LEVEL=" + bytes);
    env.push_back("QZ_" + bytes + "=1");
    args.push_back("-a=" + bytes);
  }
  environment_ = env;
  ASSERT_TRUE(cfg_.Parse(args).has_value());
  // All 256 arguments set the same option, and the last one on the command line stays.
  EXPECT_EQ(a_, std::string({'x', static_cast<char>(255), 'y'}));
  EXPECT_EQ(level_, 4);
  // Single-character options: only "--" (the end of options) and the help option "-h" are
  // accepted; everything else is an unknown option or bad syntax.
  for (int i = 0; i < 256; ++i) {
    SCOPED_TRACE(i);
    Config cfg;
    std::ostringstream out;
    cfg.SetOutput(out);
    cfg.SetExit([](int) {});
    cfg.SetEnvironment([] { return std::vector<std::string>{}; });
    // With i equal to 'h' the argument is -h, and with '-' it is the terminator.
    const auto r = cfg.Parse(Args{std::string{'-', static_cast<char>(i)}});
    EXPECT_EQ(r.has_value(), i == '-' || i == 'h');
  }
}

TEST(ProcessTest, SeamsReadTheRealProcess) {
  const std::vector<std::string> args = ProcessArguments();
  ASSERT_FALSE(args.empty());
  EXPECT_TRUE(args.front().ends_with("config_test")) << args.front();
  ASSERT_EQ(setenv("QZ_CONFIG_TEST_PROBE", "a=b", 1), 0);
  // The strings are collected before unsetenv runs, so the probe is still found in env afterwards.
  const std::vector<std::string> env = ProcessEnvironment();
  unsetenv("QZ_CONFIG_TEST_PROBE");
  EXPECT_NE(std::find(env.begin(), env.end(), "QZ_CONFIG_TEST_PROBE=a=b"), env.end());
}

}  // namespace
}  // namespace qz::config
