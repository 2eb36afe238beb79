/*
 * Exercises the size-limited log writer against real files in a temporary directory, with a clock
 * the tests set by hand. The fixture makes a fresh directory for each test and removes it
 * afterwards, and its Env reads the fixture's `now_`, so a test can move time while a writer is
 * open. Tests create a Writer with New, giving a path, a size limit, a backup limit and an Env,
 * then call Write and compare the directory's names and contents with what rotation should leave.
 * The last test needs no files and checks the backup-name pattern alone.
 */
#include "log/logfile/logfile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log/scoped_time_zone.h"

namespace qz::logfile {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// 2016-05-19 12:35:00 UTC.
constexpr std::int64_t kMinuteStart = 1463661300;

system_clock::time_point At(std::int64_t unixSeconds) {
  return system_clock::time_point(std::chrono::seconds(unixSeconds));
}

class LogfileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the XXXXXX in place with the name it chose, so it needs a writable
    // buffer; `dir_` is taken from that buffer only after the call has succeeded.
    std::string tmpl = (fs::temp_directory_path() / "logfile_test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The real file system with a clock the test sets.
  Env FakeClockEnv() {
    Env env = Env::Default();
    // The lambda captures the fixture rather than a time, so assigning `now_` also moves the clock
    // of writers created earlier. An Env from here must not be used after the fixture is gone.
    env.now = [this] { return now_; };
    return env;
  }

  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  // A file that cannot be opened reads as an empty string, so comparing with "" does not prove
  // that the file exists.
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  // Creates the file or truncates an existing one. The temporary stream closes at the end of the
  // statement, so the content can be read back at once.
  static void Touch(const std::string& path, const std::string& content = "") {
    std::ofstream(path, std::ios::binary) << content;
  }

  // Names in the directory other than `live`, sorted.
  std::vector<std::string> OtherFiles(const std::string& live) const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      const std::string name = entry.path().filename().string();
      if (name != live) {
        names.push_back(name);
      }
    }
    // Directory iteration has no defined order; sorting lets tests compare with ElementsAre. A
    // name without an index sorts before the same name with one.
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path dir_;
  // Seven seconds into the minute, 12:35:07, while the expected names stop at 1235.
  system_clock::time_point now_ = At(kMinuteStart + 7);
};

TEST_F(LogfileTest, NewCreatesFileOwnerReadWriteGroupRead) {
  const std::string path = Path("agent.log");
  Result<Writer> w = New(path, 0, 0, FakeClockEnv());
  ASSERT_TRUE(w.has_value()) << w.error().Message();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // umask can only be read by setting it, so it is set to 0 and put back straight away. The
  // expected mode depends on it: a mask of 022 leaves 0640, a mask of 077 leaves 0600.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0640 & ~mask);
}

TEST_F(LogfileTest, NewReportsOpenError) {
  // The parent directory does not exist, and New is expected to report that instead of creating
  // it.
  const std::string path = Path("missing/agent.log");
  Result<Writer> w = New(path, 0, 0, FakeClockEnv());
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().Message(), "open " + path + ": No such file or directory");
}

TEST_F(LogfileTest, RotatesExactlyWhenSizePlusWriteExceedsMaxSize) {
  const std::string path = Path("agent.log");
  Result<Writer> w = New(path, 10, 0, FakeClockEnv());
  ASSERT_TRUE(w.has_value());
  ASSERT_EQ(w->Write("123456"), 6u);
  ASSERT_EQ(w->Write("7890"), 4u);  // 6 + 4 = 10 is not above the limit
  EXPECT_THAT(OtherFiles("agent.log"), IsEmpty());
  ASSERT_EQ(w->Write("x"), 1u);  // 10 + 1 is
  EXPECT_THAT(OtherFiles("agent.log"), ElementsAre("agent.log.20160519.1235"));
  EXPECT_EQ(Read(Path("agent.log.20160519.1235")), "1234567890");
  EXPECT_EQ(Read(path), "x");
}

TEST_F(LogfileTest, WriteLargerThanMaxSizeRotatesEmptyFileAndIsWrittenWhole) {
  const std::string path = Path("agent.log");
  Result<Writer> w = New(path, 5, 0, FakeClockEnv());
  ASSERT_TRUE(w.has_value());
  // 0 + 8 is above 5, so even the empty live file is rotated. The write is then stored in one
  // piece although it exceeds the limit by itself.
  ASSERT_EQ(w->Write("12345678"), 8u);
  EXPECT_THAT(OtherFiles("agent.log"), ElementsAre("agent.log.20160519.1235"));
  // Read would return "" for an absent file too; the name check above is what proves the empty
  // backup was made.
  EXPECT_EQ(Read(Path("agent.log.20160519.1235")), "");
  EXPECT_EQ(Read(path), "12345678");
}

TEST_F(LogfileTest, MaxSizeZeroNeverRotates) {
  const std::string path = Path("agent.log");
  Result<Writer> w = New(path, 0, 1, FakeClockEnv());
  ASSERT_TRUE(w.has_value());
  const std::string chunk(1000, 'a');
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(w->Write(chunk).has_value());
  }
  EXPECT_THAT(OtherFiles("agent.log"), IsEmpty());
  EXPECT_EQ(fs::file_size(path), 100000u);
}

TEST_F(LogfileTest, RotationsInOneMinuteAreNumberedAndALaterWriterContinues) {
  const std::string path = Path("agent.log");
  {
    // With a limit of 4, each four-byte line after the first rotates: "bbbb" moves "aaaa" to
    // .1235, "cccc" moves "bbbb" to .1235.1, and "dddd" moves "cccc" to .1235.2 and stays live.
    Result<Writer> w = New(path, 4, 0, FakeClockEnv());
    ASSERT_TRUE(w.has_value());
    for (const char* line : {"aaaa", "bbbb", "cccc", "dddd"}) {
      ASSERT_TRUE(w->Write(line).has_value());
      now_ += std::chrono::seconds(10);  // still 12:35
    }
  }
  EXPECT_THAT(OtherFiles("agent.log"),
              ElementsAre("agent.log.20160519.1235", "agent.log.20160519.1235.1",
                          "agent.log.20160519.1235.2"));
  EXPECT_EQ(Read(Path("agent.log.20160519.1235.2")), "cccc");

  // A new writer in the same minute learns the numbering from the disk.
  Result<Writer> w = New(path, 4, 0, FakeClockEnv());
  ASSERT_TRUE(w.has_value());
  // The live file already holds the four bytes of "dddd", and the new writer has to count them: 4
  // + 4 is above 4, so this first write rotates.
  ASSERT_TRUE(w->Write("eeee").has_value());
  EXPECT_EQ(Read(Path("agent.log.20160519.1235.3")), "dddd");

  // The next minute starts again without a number.
  now_ = At(kMinuteStart + 60);
  ASSERT_TRUE(w->Write("ffff").has_value());
  EXPECT_EQ(Read(Path("agent.log.20160519.1236")), "eeee");
  EXPECT_EQ(Read(path), "ffff");
}

TEST_F(LogfileTest, BackupNamesUseUtc) {
  // The writer never reads the time zone, so a zone far from UTC must not change the names.
  qz::log::testing::ScopedTimeZone zone("QZT-9");
  const std::string path = Path("agent.log");
  Result<Writer> w = New(path, 1, 0, FakeClockEnv());
  ASSERT_TRUE(w.has_value());
  ASSERT_TRUE(w->Write("ab").has_value());
  // POSIX reverses the sign in TZ, so QZT-9 is nine hours ahead of UTC and a name in local time
  // would end in 2135.
  EXPECT_THAT(OtherFiles("agent.log"), ElementsAre("agent.log.20160519.1235"));
}

TEST_F(LogfileTest, KeepsMaxBackupsAndIgnoresOtherNames) {
  struct Case {
    std::string live;
    int maxBackups;
    std::vector<std::string> wantRemoved;
  };
  // Listed from oldest to newest; with the one made by the test there are six, so a limit of 5
  // removes one and a limit of 3 removes three. A limit of 0 keeps them all.
  const std::vector<std::string> backups = {".20160518.0900", ".20160518.0901", ".20160518.0901.1",
                                            ".20160518.0901.12", ".20160519.0000"};
  // The live name with brackets, star and question mark must be matched literally: read as a glob,
  // [ir] would stand for a single character and the backups would not be found.
  const Case cases[] = {
      // The oldest goes so that five remain with the new one.
      {"agent.log", 5, {".20160518.0900"}},
      {"we[ir]d*?.log", 5, {".20160518.0900"}},
      // 0.0901.12 is newer than 0.0901.1: indexes compare as numbers.
      {"agent.log", 3, {".20160518.0900", ".20160518.0901", ".20160518.0901.1"}},
      {"agent.log", 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.live + " MaxBackups " + std::to_string(c.maxBackups));
    // The cases share one directory, so each starts by emptying it.
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    const std::string path = Path(c.live);
    std::set<std::string> want;
    for (const std::string& b : backups) {
      Touch(path + b, b);
      want.insert(c.live + b);
    }
    // Named like backups but outside the pattern: neither counted nor removed.
    const std::vector<std::string> foreign = {".20160517.0000.gz", ".20160517.0000.1.gz",
                                              ".2016051.00000", ".20160517.0000.x"};
    // The 20160517 names carry an older date than any real backup, so they would be the first to
    // go if they were counted.
    for (const std::string& f : foreign) {
      Touch(path + f);
      want.insert(c.live + f);
    }
    for (const std::string& r : c.wantRemoved) {
      want.erase(c.live + r);
    }
    want.insert(c.live + ".20160519.1235");

    Result<Writer> w = New(path, 3, c.maxBackups, FakeClockEnv());
    ASSERT_TRUE(w.has_value());
    ASSERT_TRUE(w->Write("old").has_value());
    // "old" just fills the limit of 3; this write makes the one rotation of the case, and the
    // surplus backups must be gone when it returns.
    ASSERT_TRUE(w->Write("new").has_value());
    const std::vector<std::string> files = OtherFiles(c.live);
    EXPECT_EQ(std::set<std::string>(files.begin(), files.end()), want);
    EXPECT_EQ(Read(path + ".20160519.1235"), "old");
  }
}

TEST_F(LogfileTest, ReopensLiveFileRemovedOrRenamedBehindItsBack) {
  const std::string path = Path("agent.log");
  Result<Writer> w = New(path, 0, 0, FakeClockEnv());
  ASSERT_TRUE(w.has_value());
  ASSERT_TRUE(w->Write("one\n").has_value());

  // On POSIX systems an open descriptor outlives its file's name, so a writer that just kept
  // writing would report success while the text went to a file nobody can open by path.
  ASSERT_TRUE(fs::remove(path));
  ASSERT_TRUE(w->Write("two\n").has_value());
  EXPECT_EQ(Read(path), "two\n");

  fs::rename(path, Path("moved.log"));
  ASSERT_TRUE(w->Write("three\n").has_value());
  EXPECT_EQ(Read(path), "three\n");
  EXPECT_EQ(Read(Path("moved.log")), "two\n");

  // Renamed away and replaced by another file of the same name: write to the new one.
  fs::rename(path, Path("moved2.log"));
  // The path exists again but is a different file, so checking for existence alone is not enough.
  // The old text surviving before "four" shows that reopening appends rather than truncates.
  Touch(path, "fresh\n");
  ASSERT_TRUE(w->Write("four\n").has_value());
  EXPECT_EQ(Read(path), "fresh\nfour\n");
  EXPECT_EQ(Read(Path("moved2.log")), "three\n");
}

TEST_F(LogfileTest, CloseThenWriteReopens) {
  const std::string path = Path("agent.log");
  Result<Writer> w = New(path, 0, 0, FakeClockEnv());
  ASSERT_TRUE(w.has_value());
  ASSERT_TRUE(w->Write("a").has_value());
  EXPECT_TRUE(w->Close().has_value());
  // Closing a writer that is already closed must succeed as well.
  EXPECT_TRUE(w->Close().has_value());
  ASSERT_TRUE(w->Write("b").has_value());
  EXPECT_EQ(Read(path), "ab");
}

TEST_F(LogfileTest, WriteReportsOpenErrorAndRecoversLater) {
  const std::string sub = Path("sub");
  fs::create_directory(sub);
  const std::string path = sub + "/agent.log";
  Result<Writer> w = New(path, 0, 0, FakeClockEnv());
  ASSERT_TRUE(w.has_value());
  fs::remove_all(sub);
  Result<std::size_t> r = w->Write("lost");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "open " + path + ": No such file or directory");
  fs::create_directory(sub);
  // The same writer works again once the directory is back. The failed text is not kept for later:
  // the file holds just "kept".
  ASSERT_EQ(w->Write("kept"), 4u);
  EXPECT_EQ(Read(path), "kept");
}

TEST_F(LogfileTest, FailedRenameKeepsWritingAndRetriesNextTime) {
  const std::string path = Path("agent.log");
  std::vector<std::string> renamedTo;
  Env env = FakeClockEnv();
  // Records each requested target and fails without touching the disk. `renamedTo` is declared
  // before the writer, so it outlives the lambda's use of it.
  env.rename = [&renamedTo](const std::string&, const std::string& to) -> Result<void> {
    renamedTo.push_back(to);
    return Fail("rename: read-only file system");
  };
  Result<Writer> w = New(path, 2, 0, env);
  ASSERT_TRUE(w.has_value());
  ASSERT_TRUE(w->Write("ab").has_value());
  ASSERT_TRUE(w->Write("cd").has_value());
  ASSERT_TRUE(w->Write("ef").has_value());
  EXPECT_EQ(Read(path), "abcdef");
  // "cd" and "ef" each exceed the limit of 2 and each try one rename. The index advances even
  // though the first attempt left no backup behind.
  EXPECT_THAT(renamedTo, ElementsAre(path + ".20160519.1235", path + ".20160519.1235.1"));
}

TEST_F(LogfileTest, ClockGoingBackNeverOverwritesABackup) {
  const std::string path = Path("agent.log");
  Touch(path + ".20160519.1235", "older backup");
  now_ = At(kMinuteStart + 120);  // 12:37
  Result<Writer> w = New(path, 1, 0, FakeClockEnv());
  ASSERT_TRUE(w.has_value());
  ASSERT_TRUE(w->Write("a").has_value());
  ASSERT_TRUE(w->Write("b").has_value());  // rotates at 12:37
  now_ = At(kMinuteStart);                 // the clock is stepped back to 12:35
  // 12:35 already has a backup from before this writer started. A plain rename would silently
  // replace it, so the writer has to find the name taken and use index 1.
  ASSERT_TRUE(w->Write("c").has_value());
  EXPECT_EQ(Read(path + ".20160519.1235"), "older backup");
  EXPECT_EQ(Read(path + ".20160519.1235.1"), "b");
  EXPECT_EQ(Read(path + ".20160519.1237"), "a");
}

TEST(BackupSuffixTest, MatchesMinuteStampWithOptionalIndex) {
  struct Case {
    std::string_view suffix;
    bool want;
  };
  // The suffix is what follows the live name and its dot: eight digits, a dot, four digits, then
  // optionally a dot and a decimal index. "2016051.12355" has the right length but a misplaced
  // dot, and "2016O519.1235" has a letter O among the digits.
  const Case cases[] = {
      {"20160519.1235", true},
      {"20160519.1235.1", true},
      {"20160519.1235.123", true},
      {"20160519.1235.", false},
      {"20160519.1235.gz", false},
      {"20160519.1235.1.gz", false},
      {"2016051.12355", false},
      {"20160519-1235", false},
      {"20160519.123", false},
      {"2016O519.1235", false},
      {"", false},
      {"20160519.1235x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.suffix);
    EXPECT_EQ(BackupSuffixValid(c.suffix), c.want);
  }
}

}  // namespace
}  // namespace qz::logfile
