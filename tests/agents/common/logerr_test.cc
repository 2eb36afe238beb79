#include "agents/common/logerr.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/clock/clock.h"
#include "log/recording_destination.h"

namespace qz::common {
namespace {

using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

using log::testing::TaggedLines;

TEST(CurrentErrorTest, StickyReporterLogsARepeatOncePerInterval) {
  log::testing::ScopedRecording rec(6);
  clock::FakeClock clk;
  currentError reporter(seconds(600), true, "ConnectToDB:", clk);
  const Error boom("connection refused");

  EXPECT_TRUE(reporter.Update(boom));
  for (int i = 1; i < 600; ++i) {
    clk.Advance(seconds(1));
    EXPECT_FALSE(reporter.Update(boom));
    if (i == 300) {
      // A success in between does not make the next error new.
      EXPECT_FALSE(reporter.Update(std::nullopt));
    }
  }
  EXPECT_THAT(TaggedLines(rec), ElementsAre("[WARN] ConnectToDB: connection refused"));
  clk.Advance(seconds(1));
  EXPECT_FALSE(reporter.Update(boom));
  EXPECT_THAT(TaggedLines(rec), ElementsAre("[WARN] ConnectToDB: connection refused",
                                       "[WARN] ConnectToDB: connection refused"));
}

TEST(CurrentErrorTest, NewTextIsReportedAtOnceAndSuccessForgetsUnlessSticky) {
  log::testing::ScopedRecording rec(6);
  clock::FakeClock clk;
  currentError reporter(seconds(60), false, "fetch:", clk);

  EXPECT_TRUE(reporter.Update(Error("a")));
  EXPECT_FALSE(reporter.Update(Error("a")));
  EXPECT_TRUE(reporter.Update(Error("b")));
  EXPECT_FALSE(reporter.Update(std::nullopt));
  EXPECT_TRUE(reporter.Update(Error("b")));
  EXPECT_TRUE(reporter.Update(Result<int>(std::unexpected(Error("c")))));
  EXPECT_FALSE(reporter.Update(Result<int>(1)));
  EXPECT_THAT(TaggedLines(rec), ElementsAre("[WARN] fetch: a", "[WARN] fetch: b", "[WARN] fetch: b",
                                       "[WARN] fetch: c"));
}

TEST(CurrentErrorTest, ZeroIntervalSendsRepeatsToDebug) {
  log::testing::ScopedRecording rec(6);
  clock::FakeClock clk;
  currentError reporter(seconds(0), true, "p", clk);
  EXPECT_TRUE(reporter.Update(Error("x")));
  EXPECT_FALSE(reporter.Update(Error("x")));
  EXPECT_FALSE(reporter.Update(Error("x")));
  EXPECT_THAT(TaggedLines(rec), ElementsAre("[WARN] p x", "[DEBUG] p x", "[DEBUG] p x"));
}

}  // namespace
}  // namespace qz::common
