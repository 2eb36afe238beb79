// The command-line grammar and the value types.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "config/config_fixture.h"
#include "core/panic/panic.h"

namespace qz::config {
namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;

// Passes argument lists to Parse and single texts to Set, then checks the bound variables, the
// leftover arguments and the exact error messages. SetUp binds one option per value type under a
// one-letter name; the table tests build their own Config for each case, because values and
// leftovers would carry over. Registration comes first, since it ties a name to a variable and
// fixes the default text, and Parse, Set, Lookup and Visit then work by that name.
class GrammarTest : public testing::ConfigTest {
 protected:
  void SetUp() override {
    ConfigTest::SetUp();
    cfg_.Init();
    cfg_.Add(&s_, "s", "a string");
    cfg_.Add(&n_, "n", "an int");
    cfg_.Add(&u_, "u", "an unsigned");
    cfg_.Add(&b_, "b", "a boolean");
    cfg_.Add(&d_, "d", "a duration");
    cfg_.Add(&f_, "f", "a float");
  }

  std::string s_ = "default";
  int64_t n_ = 7;
  uint64_t u_ = 0;
  bool b_ = false;
  std::chrono::nanoseconds d_ = 15s;
  double f_ = 1;
};

TEST_F(GrammarTest, ReadsOptionsAndStopsAtPositionals) {
  struct Case {
    std::string_view name;
    Args args;
    std::string s;
    int64_t n;
    bool b;
    Args rest;
  };
  // An option that needs a value takes the next argument whatever it looks like, so -s -n stores
  // the text -n. A boolean takes a value only after an equals sign: in -b false, the word false is
  // the first positional and ends parsing, which leaves n at 7. A lone dash stays among the
  // leftovers, while a double dash is dropped.
  const Case cases[] = {
      {"attached value", {"-s=x", "-n=3"}, "x", 3, false, {}},
      {"two dashes", {"--s=x", "--n", "3"}, "x", 3, false, {}},
      {"separate value", {"-s", "x y", "-n", "-4"}, "x y", -4, false, {}},
      {"value that looks like an option", {"-s", "-n"}, "-n", 7, false, {}},
      {"value holding =", {"-s=a=b"}, "a=b", 7, false, {}},
      {"empty attached value", {"-s="}, "", 7, false, {}},
      {"boolean alone", {"-b", "-n", "1"}, "default", 1, true, {}},
      {"boolean never takes the next argument",
       {"-b", "false", "-n", "1"},
       "default",
       7,
       true,
       {"false", "-n", "1"}},
      {"boolean with attached value", {"-b=false", "--b=1"}, "default", 7, true, {}},
      {"repeated option keeps the last", {"-n", "1", "-n=2", "--n", "3"}, "default", 3, false, {}},
      {"positional stops parsing",
       {"-n", "1", "rest", "-n", "2"},
       "default",
       1,
       false,
       {"rest", "-n", "2"}},
      {"lone dash stays", {"-", "-n", "2"}, "default", 7, false, {"-", "-n", "2"}},
      {"double dash is consumed", {"-n", "5", "--", "-n", "2"}, "default", 5, false, {"-n", "2"}},
      {"empty argument is positional", {"", "-n", "2"}, "default", 7, false, {"", "-n", "2"}},
      {"nothing", {}, "default", 7, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg;
    std::string s = "default";
    int64_t n = 7;
    bool b = false;
    // An empty environment keeps variables of the machine running the test out of the result.
    cfg.SetEnvironment([] { return std::vector<std::string>{}; });
    cfg.Add(&s, "s", "");
    cfg.Add(&n, "n", "");
    cfg.Add(&b, "b", "");
    ASSERT_TRUE(cfg.Parse(c.args).has_value());
    EXPECT_EQ(s, c.s);
    EXPECT_EQ(n, c.n);
    EXPECT_EQ(b, c.b);
    EXPECT_EQ(cfg.Args(), c.rest);
    EXPECT_EQ(cfg.NArg(), c.rest.size());
  }
}

TEST_F(GrammarTest, ReportsMalformedArgumentsWithTheirMessages) {
  struct Case {
    Args args;
    std::string_view want;
  };
  // Messages show the option with one dash even when two were typed, and an unknown option is
  // reported without its value. Bad syntax quotes the whole argument instead. The number
  // 9223372036854775808 is one above the int64 maximum, so it is out of range and not a parse
  // error. Control and invalid bytes appear as escapes; the raw string holds the backslashes
  // literally.
  const Case cases[] = {
      {{"-n"}, "flag needs an argument: -n"},
      {{"-b", "--s"}, "flag needs an argument: -s"},
      {{"---n=1"}, "bad flag syntax: ---n=1"},
      {{"-=1"}, "bad flag syntax: -=1"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-N=1"}, "flag provided but not defined: -N"},
      {{"-n=abc"}, R"(invalid value "abc" for flag -n: parse error)"},
      {{"-n", "1e6"}, R"(invalid value "1e6" for flag -n: parse error)"},
      {{"-n="}, R"(invalid value "" for flag -n: parse error)"},
      {{"-n=9223372036854775808"},
       R"(invalid value "9223372036854775808" for flag -n: value out of range)"},
      {{"-u=-1"}, R"(invalid value "-1" for flag -u: parse error)"},
      {{"-f=fast"}, R"(invalid value "fast" for flag -f: parse error)"},
      {{"-d=1x"}, R"(invalid value "1x" for flag -d: unknown unit "x" in duration "1x")"},
      {{"-d", "10"}, R"(invalid value "10" for flag -d: missing unit in duration "10")"},
      {{"-b=maybe"}, R"(invalid boolean value "maybe" for -b: parse error)"},
      {{"-b="}, R"(invalid boolean value "" for -b: parse error)"},
      {{"-n=\x01\xff\n"}, R"(invalid value "\x01\xff\n" for flag -n: parse error)"},
      {{"-help=yes"}, R"(invalid boolean value "yes" for -help: parse error)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    Config cfg;
    std::string s;
    int64_t n = 0;
    uint64_t u = 0;
    bool b = false;
    std::chrono::nanoseconds d{};
    double f = 0;
    cfg.SetEnvironment([] { return std::vector<std::string>{}; });
    cfg.Add(&s, "s", "");
    cfg.Add(&n, "n", "");
    cfg.Add(&u, "u", "");
    cfg.Add(&b, "b", "");
    cfg.Add(&d, "d", "");
    cfg.Add(&f, "f", "");
    const auto r = cfg.Parse(c.args);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), c.want);
    // A rejected value leaves the variable as it was.
    EXPECT_EQ(n, 0);
    EXPECT_EQ(u, 0u);
  }
}

TEST_F(GrammarTest, ErrorStopsBeforeEnvironmentAndFiles) {
  environment_ = {"QZ_S=from-env"};
  cfg_.ConfigFile = WriteFile("c.json", R"({"n": 5})");
  const auto r = cfg_.Parse(Args{"-nope"});
  ASSERT_FALSE(r.has_value());
  // Neither later source is consulted after a bad argument, so the file's 5 for n is not applied
  // either.
  EXPECT_EQ(environmentReads_, 0);
  EXPECT_EQ(s_, "default");
  EXPECT_EQ(n_, 7);
}

TEST_F(GrammarTest, ReadsEveryValueType) {
  // Integers accept base prefixes: -0x10 is -16, and the leading zero makes 0777 octal, 7*64 + 7*8
  // + 7 = 511. The option -b stands alone, so the -d after it is read as an option.
  ASSERT_TRUE(cfg_.Parse(Args{"-s", "text", "-n", "-0x10", "-u", "0777", "-b", "-d", "1h2m3.5s",
                              "-f", "2.5e-3"})
                  .has_value());
  EXPECT_EQ(s_, "text");
  EXPECT_EQ(n_, -16);
  EXPECT_EQ(u_, 511u);
  EXPECT_TRUE(b_);
  EXPECT_EQ(d_, 1h + 2min + 3500ms);
  EXPECT_EQ(f_, 2.5e-3);
  EXPECT_EQ(cfg_.NFlag(), 6u);
  std::vector<std::string> visited;
  cfg_.Visit([&visited](const Flag& f) { visited.push_back(f.Name()); });
  // Visit goes through the options that were set, sorted by name and not in command-line order.
  EXPECT_EQ(visited, (std::vector<std::string>{"b", "d", "f", "n", "s", "u"}));
}

// The value 200 fits an unsigned byte but not a signed one, so it shows that the enum's underlying
// type sets the range.
enum class Level : uint8_t { kLow = 1, kHigh = 200 };

// A value type defined outside the library: Add accepts it through the Value interface, and its
// Set and String decide what is valid and how it prints.
class Upper : public Value {
 public:
  Result<void> Set(std::string_view text) override {
    // The check comes before the clear, so a refused text leaves the old value in place.
    if (text.empty()) {
      return Fail("must not be empty");
    }
    text_.clear();
    for (char c : text) {
      // Only ASCII letters change, whatever the locale: 'b' is 98, and 98 - 97 + 65 gives 66, 'B'.
      text_.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
    }
    return {};
  }
  std::string String() const override { return text_; }

 private:
  std::string text_ = "X";
};

TEST_F(GrammarTest, TextFormsOfDefaultsAndValues) {
  int32_t small = 5;
  Level level = Level::kLow;
  Upper upper;
  std::chrono::nanoseconds zero{};
  std::chrono::nanoseconds tiny = 1500us;
  // As a default this prints as 1e+06, whereas 360 below stays in plain digits.
  double big = 1000000;
  double odd = 360;
  cfg_.Add(&small, "small", "");
  cfg_.Add(&level, "level", "");
  cfg_.Add(&upper, "upper", "");
  cfg_.Add(&zero, "zero", "");
  cfg_.Add(&tiny, "tiny", "");
  cfg_.Add(&big, "big", "");
  cfg_.Add(&odd, "odd", "");
  // No variable is passed in here; the returned reference follows later calls to Set, as the
  // checks on fresh and freshText show.
  bool& fresh = cfg_.Bool("fresh", true, "");
  std::string& freshText = cfg_.String("fresh-text", "hi", "");
  struct Case {
    std::string_view name, def;
  };
  // The default text comes from the variable's value at registration, so the variables must be
  // initialised before Add. A zero duration prints as 0 without a unit.
  const Case defaults[] = {{"s", "default"}, {"n", "7"},        {"u", "0"},
                           {"b", "false"},   {"d", "15s"},      {"f", "1"},
                           {"small", "5"},   {"level", "1"},    {"upper", "X"},
                           {"zero", "0"},    {"tiny", "1.5ms"}, {"big", "1e+06"},
                           {"odd", "360"},   {"fresh", "true"}, {"fresh-text", "hi"},
                           {"h", "false"},   {"help", "false"}, {"version", "false"}};
  for (const Case& c : defaults) {
    SCOPED_TRACE(c.name);
    const Flag* f = cfg_.Lookup(c.name);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->DefValue(), c.def);
  }
  EXPECT_EQ(cfg_.Lookup("nope"), nullptr);

  EXPECT_TRUE(cfg_.Set("small", "2147483647").has_value());
  EXPECT_EQ(small, INT32_MAX);
  // One above INT32_MAX is refused and not wrapped to a negative number, and the variable keeps
  // its last good value.
  EXPECT_EQ(cfg_.Set("small", "2147483648").error().Message(), "value out of range");
  EXPECT_EQ(small, INT32_MAX);
  EXPECT_TRUE(cfg_.Set("level", "200").has_value());
  EXPECT_EQ(level, Level::kHigh);
  // Cut down to a byte, 256 would become 0, so the range has to be checked before the conversion.
  EXPECT_EQ(cfg_.Set("level", "256").error().Message(), "value out of range");
  EXPECT_TRUE(cfg_.Set("upper", "abc").has_value());
  EXPECT_EQ(upper.String(), "ABC");
  // Set returns the value's own message as it is; the name and the quoted text seen in
  // command-line errors are not added.
  EXPECT_EQ(cfg_.Set("upper", "").error().Message(), "must not be empty");
  // Setting an option to the value it already has still counts as setting it.
  EXPECT_TRUE(cfg_.Set("zero", "0").has_value());
  EXPECT_TRUE(cfg_.Set("fresh", "F").has_value());
  EXPECT_FALSE(fresh);
  EXPECT_TRUE(cfg_.Set("fresh-text", "there").has_value());
  EXPECT_EQ(freshText, "there");
  EXPECT_EQ(cfg_.Set("nope", "1").error().Message(), "no such flag -nope");
  EXPECT_EQ(cfg_.Lookup("big")->String(), "1e+06");
  EXPECT_EQ(cfg_.Lookup("tiny")->String(), "1.5ms");
  // Only successful sets count; "small" and "upper" count once despite their failures.
  EXPECT_EQ(cfg_.NFlag(), 6u);
}

TEST_F(GrammarTest, RegistrationMistakesAreCrashes) {
  try {
    cfg_.Add(Variable(), "broken", "usage");
    // This line is reached only if Add returned without throwing.
    FAIL() << "no panic";
  } catch (const Panic& p) {
    EXPECT_STREQ(p.what(), "variable type not supported for option broken");
  }
  // The pointer has a supported type, so it is the null itself that Add must refuse.
  int64_t* none = nullptr;
  EXPECT_THROW(cfg_.Add(none, "null", ""), Panic);
  // SetUp already registered n, and a second registration of a name panics even with the same
  // variable.
  EXPECT_THROW(cfg_.Add(&n_, "n", "again"), Panic);
  Options options;
  // Options added in bulk go through the same check for an empty variable.
  options["broken-too"] = Option{"usage", Variable(), false, false};
  EXPECT_THROW(cfg_.AddMultiple(options), Panic);
}

}  // namespace
}  // namespace qz::config
