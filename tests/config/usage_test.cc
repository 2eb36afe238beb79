// The usage screen, byte for byte.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/config_fixture.h"

namespace qz::config {
namespace {

using namespace std::chrono_literals;

// Fills cfg_ with options that sit on the edges of the screen's layout, then moves three of them
// off their defaults. The upper list of the screen shows each option's default, the lower table
// its current value, so an option that was set reads differently in the two. Rows come out sorted
// by name, whatever the order of registration here.
class UsageTest : public testing::ConfigTest {
 protected:
  void SetUp() override {
    ConfigTest::SetUp();
    // The synopsis goes out as it stands after the program name, line feed included, so the screen
    // opens with two lines.
    cfg_.Synopsis = "monitors a test server.\nSecond line.";
    cfg_.ConfigFile = "/etc/qz/a.conf";
    cfg_.Init();
    Options options;
    // The third field hides an option unless Usage is called with true; the fourth masks its
    // value. The default is what rate_ holds at this point, so the list still says "1" after the
    // later Set to 0.5.
    options["robust-rate"] = Option{"Maximum permitted panics per second", &rate_, true, false};
    options["secret-default"] = Option{"a secret with a default", &secret_, false, true};
    options["event-resend-period"] =
        Option{"Duration to wait between resending common events", &resend_, false, false};
    cfg_.AddMultiple(options);
    // This name has 31 characters, more than the 27 the lower table pads names to, so there its
    // value follows after a single space instead of lining up with the others.
    cfg_.Add(&longName_, "a-very-long-option-name-over-27", "long name");
    // The widest entry that keeps its description on the same line: 3 for the indent and dash, 10
    // for the name, 1 for the equals sign and 16 for the quoted value make 30.
    cfg_.Add(&thirty_, "aaaaaaaaaa", "exactly thirty");
    cfg_.Add(&token_, "api-token", "The token to use for API communications");
    // Masks by name an option that is already registered, where secret-default carries the mark in
    // its Option.
    cfg_.Sensitive({"api-token"});
    // One character more than the entry above, 31 in all, so the description moves to a line of
    // its own, indented by 31 blanks.
    cfg_.Add(&thirtyOne_, "bbbbbbbbbb", "thirty-one");
    // Here the default is an argument and is written to the variable: faultDuration_ starts at
    // zero, yet the table shows 15s without any Set.
    cfg_.DurationVar(faultDuration_, "fault-duration", 15s,
                     "How long to gather extra data when there is a fault");
    cfg_.DurationVar(faultInterlude_, "fault-interlude", 2min,
                     "How long after a fault before triggering another");
    // Quotes and the tab are printed as escapes, and the column is measured on the escaped text:
    // the 9 characters of the value count as 12.
    cfg_.Add(&quoted_, "quoted", "escaped");
    cfg_.Float64Var(sampleInterval_, "sample-interval", 360,
                    "Number of seconds between mandatory sampling (per family)");
    cfg_.Add(&zero_, "zero", "a zero duration");
    // These run after registration, so they change current values and leave the defaults alone. A
    // failed assertion in SetUp keeps the test body from running.
    ASSERT_TRUE(cfg_.Set("api-token", "s3cret").has_value());
    ASSERT_TRUE(cfg_.Set("robust-rate", "0.5").has_value());
    ASSERT_TRUE(cfg_.Set("zero", "1.5ms").has_value());
  }

  double rate_ = 1;
  // Never set by a test, so both halves of the screen would show this text if the mask were
  // missing; they show four asterisks.
  std::string secret_ = "builtin";
  std::chrono::nanoseconds resend_ = 1h;
  std::string longName_;
  std::string thirty_ = "12345678901234";
  std::string token_;
  std::string thirtyOne_ = "123456789012345";
  std::chrono::nanoseconds faultDuration_{};
  std::chrono::nanoseconds faultInterlude_{};
  std::string quoted_ = "say \"hi\"\t";
  double sampleInterval_ = 0;
  // Zero prints as a bare "0" without a unit; once set to 1.5ms, only the lower table changes.
  std::chrono::nanoseconds zero_{};
};

// Neither robust-rate nor h may appear in either half. The token has an empty default, shown as
// empty quotes above, while its current value is masked below.
TEST_F(UsageTest, WithoutHiddenOptions) {
  cfg_.Usage(false);
  EXPECT_EQ(
      out_.str(),
      "qz-test is monitors a test server.\n"
      "Second line.\n"
      "\n"
      "  -a-very-long-option-name-over-27=\"\"\n"
      "                               long name\n"
      "  -aaaaaaaaaa=\"12345678901234\" exactly thirty\n"
      "  -api-token=\"\"                The token to use for API communications\n"
      "  -bbbbbbbbbb=\"123456789012345\"\n"
      "                               thirty-one\n"
      "  -config-file=\"/etc/qz/a.conf\"\n"
      "                               Read configuration from this array of files\n"
      "  -event-resend-period=\"1h0m0s\"\n"
      "                               Duration to wait between resending common events\n"
      "  -fault-duration=\"15s\"        How long to gather extra data when there is a fault\n"
      "  -fault-interlude=\"2m0s\"      How long after a fault before triggering another\n"
      "  -help=\"false\"                Show this usage message\n"
      "  -quoted=\"say \\\"hi\\\"\\t\"       escaped\n"
      "  -sample-interval=\"360\"       Number of seconds between mandatory sampling (per family)\n"
      "  -secret-default=\"****\"       a secret with a default\n"
      "  -version=\"false\"             Show version and exit\n"
      "  -zero=\"0\"                    a zero duration\n"
      "\n"
      "  Flag                         Current value\n"
      "--------------------------------------------\n"
      "  -a-very-long-option-name-over-27 \"\"\n"
      "  -aaaaaaaaaa                  \"12345678901234\"\n"
      "  -api-token                   \"****\"\n"
      "  -bbbbbbbbbb                  \"123456789012345\"\n"
      "  -config-file                 \"/etc/qz/a.conf\"\n"
      "  -event-resend-period         \"1h0m0s\"\n"
      "  -fault-duration              \"15s\"\n"
      "  -fault-interlude             \"2m0s\"\n"
      "  -help                        \"false\"\n"
      "  -quoted                      \"say \\\"hi\\\"\\t\"\n"
      "  -sample-interval             \"360\"\n"
      "  -secret-default              \"****\"\n"
      "  -version                     \"false\"\n"
      "  -zero                        \"1.5ms\"\n");
}

// Differs from the screen above by the h and robust-rate rows, which take their sorted places in
// both halves; robust-rate shows 1 as its default and 0.5 as its current value.
TEST_F(UsageTest, WithHiddenOptions) {
  cfg_.Usage(true);
  EXPECT_EQ(
      out_.str(),
      "qz-test is monitors a test server.\n"
      "Second line.\n"
      "\n"
      "  -a-very-long-option-name-over-27=\"\"\n"
      "                               long name\n"
      "  -aaaaaaaaaa=\"12345678901234\" exactly thirty\n"
      "  -api-token=\"\"                The token to use for API communications\n"
      "  -bbbbbbbbbb=\"123456789012345\"\n"
      "                               thirty-one\n"
      "  -config-file=\"/etc/qz/a.conf\"\n"
      "                               Read configuration from this array of files\n"
      "  -event-resend-period=\"1h0m0s\"\n"
      "                               Duration to wait between resending common events\n"
      "  -fault-duration=\"15s\"        How long to gather extra data when there is a fault\n"
      "  -fault-interlude=\"2m0s\"      How long after a fault before triggering another\n"
      "  -h=\"false\"                   Show this usage message\n"
      "  -help=\"false\"                Show this usage message\n"
      "  -quoted=\"say \\\"hi\\\"\\t\"       escaped\n"
      "  -robust-rate=\"1\"             Maximum permitted panics per second\n"
      "  -sample-interval=\"360\"       Number of seconds between mandatory sampling (per family)\n"
      "  -secret-default=\"****\"       a secret with a default\n"
      "  -version=\"false\"             Show version and exit\n"
      "  -zero=\"0\"                    a zero duration\n"
      "\n"
      "  Flag                         Current value\n"
      "--------------------------------------------\n"
      "  -a-very-long-option-name-over-27 \"\"\n"
      "  -aaaaaaaaaa                  \"12345678901234\"\n"
      "  -api-token                   \"****\"\n"
      "  -bbbbbbbbbb                  \"123456789012345\"\n"
      "  -config-file                 \"/etc/qz/a.conf\"\n"
      "  -event-resend-period         \"1h0m0s\"\n"
      "  -fault-duration              \"15s\"\n"
      "  -fault-interlude             \"2m0s\"\n"
      "  -h                           \"false\"\n"
      "  -help                        \"false\"\n"
      "  -quoted                      \"say \\\"hi\\\"\\t\"\n"
      "  -robust-rate                 \"0.5\"\n"
      "  -sample-interval             \"360\"\n"
      "  -secret-default              \"****\"\n"
      "  -version                     \"false\"\n"
      "  -zero                        \"1.5ms\"\n");
}

// The mask stands only for a value that is there, so a reader of the screen can tell an unset
// token from a set one.
TEST_F(UsageTest, EmptySensitiveValueIsShownEmpty) {
  ASSERT_TRUE(cfg_.Set("api-token", "").has_value());
  cfg_.Usage(false);
  // The padding after the name ties the match to the lower table; the upper list, which puts an
  // equals sign there, shows the empty default in any case.
  EXPECT_NE(out_.str().find("\n  -api-token                   \"\"\n"), std::string::npos)
      << out_.str();
  EXPECT_EQ(out_.str().find("s3cret"), std::string::npos);
}

TEST_F(UsageTest, HelpOnTheCommandLinePrintsTheScreenAndExits) {
  // Parse reads the default file list; its one file does not exist and is skipped.
  cfg_.ConfigFile = PathOf("absent.conf");
  // The value for quoted comes after the help flag on purpose: the screen must show what the whole
  // command line left behind. Parse returns a value here, and the exit is seen through
  // exitStatus_.
  ASSERT_TRUE(cfg_.Parse(std::vector<std::string>{"-help", "-quoted", "q"}).has_value());
  EXPECT_EQ(exitStatus_, 0);
  EXPECT_TRUE(out_.str().starts_with("qz-test is monitors a test server.\nSecond line.\n\n"));
  EXPECT_NE(out_.str().find("\n  -quoted                      \"q\"\n"), std::string::npos)
      << out_.str();
  // Help asked for on the command line gives the screen without hidden options, as Usage(false)
  // does.
  EXPECT_EQ(out_.str().find("robust-rate"), std::string::npos);
  EXPECT_EQ(out_.str().find("s3cret"), std::string::npos);
}

}  // namespace
}  // namespace qz::config
