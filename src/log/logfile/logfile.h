#pragma once

// A log destination that appends to one file and keeps it below a size limit by renaming it to
// a time-stamped backup ("NAME.YYYYMMDD.hhmm", then ".1", ".2", ... within the same UTC
// minute) just before a write would make it too large. It keeps at most a given number of
// backups and reopens the file when someone else removed, renamed or replaced it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/error.h"
#include "core/fd/unique_fd.h"

namespace qz::logfile {

// Limits of a Writer.
struct Options {
  // Largest size of the live file in bytes; 0 or less disables rotation.
  std::int64_t MaxSize = 0;
  // Number of backups to keep; 0 or less keeps every backup.
  int MaxBackups = 0;
};

// The clock and the file-system operations a Writer uses for rotation. The defaults are the
// system clock, glob(3), unlink(2) and rename(2); tests replace them to drive time or to
// observe and fail the operations. Every member must be set.
struct Env {
  std::function<std::chrono::system_clock::time_point()> now;
  // Names matching a glob(3) pattern; empty on error or when nothing matches.
  std::function<std::vector<std::string>(const std::string& pattern)> glob;
  std::function<Result<void>(const std::string& path)> remove;
  std::function<Result<void>(const std::string& from, const std::string& to)> rename;

  static Env Default();
};

// Writer appends to the live file `fileName` and rotates it by size. Each Write is checked
// and written as a whole, so a caller that writes whole lines gets whole lines in every file.
//
// Not safe for concurrent use: the owner serialises calls (the logger holds its line lock
// around each Write). Other processes may read, remove or rename the files at any time.
// The Writer owns the live file's descriptor and closes it when destroyed. Movable, not
// copyable.
class Writer {
 public:
  Writer(Writer&&) noexcept = default;
  Writer& operator=(Writer&&) noexcept = default;
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  ~Writer() = default;

  // Checks the live file for `bytes.size()` more bytes (reopening or rotating it as needed)
  // and appends `bytes`. Returns the number of bytes written, or the open or write error; on
  // error the bytes are lost and the next call tries again.
  Result<std::size_t> Write(std::string_view bytes);

  // Closes the live file. A later Write reopens it. Closing a closed Writer succeeds.
  Result<void> Close();

  const std::string& FileName() const { return fileName_; }

 private:
  // The minute of a backup (UTC, "YYYYMMDD.hhmm") and its number within that minute.
  struct BackupInfo {
    std::string ts;
    int index = 0;
  };

  Writer(std::string fileName, Options opts, Env env);

  friend Result<Writer> New(std::string fileName, std::int64_t maxSize, int maxBackups, Env env);

  Result<void> checkFile(std::size_t n);
  Result<void> open();
  void rotate(std::chrono::system_clock::time_point now);
  std::vector<BackupInfo> backups() const;

  std::string fileName_;
  fd::UniqueFd fd_;        // the live file; empty while closed
  std::uint64_t dev_ = 0;  // identity of the open live file, to notice a replaced file
  std::uint64_t ino_ = 0;
  Options opts_;
  std::optional<BackupInfo> lastBackup_;  // newest backup made or found by this writer
  Env env_;
};

// New creates a Writer for `fileName` and opens the file at once (append, created with mode
// rw-r----- if absent). Returns the open error, e.g. "open /x/y.log: No such file or
// directory", when the file cannot be opened.
Result<Writer> New(std::string fileName, std::int64_t maxSize, int maxBackups,
                   Env env = Env::Default());

// BackupSuffixValid reports whether `suffix` (what follows "NAME.") names a backup: eight
// digits, a dot, four digits, and optionally a dot and one or more digits.
bool BackupSuffixValid(std::string_view suffix);

}  // namespace qz::logfile
