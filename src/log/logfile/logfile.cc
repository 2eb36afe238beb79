/*
 * Appends to one live file and, before a write that would push it past the size limit, renames it
 * to a backup stamped with the UTC minute. Write goes through checkFile, which compares the path
 * with the identity saved by open, drops the descriptor when the two differ or the limit would be
 * passed, calls rotate in the latter case, and then opens the name again. rotate and backups find
 * existing backups by name through the Env functions, so names are the only record shared with
 * other runs or processes.
 */
#include "log/logfile/logfile.h"

#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <utility>

#include <fmt/format.h>

#include "core/fd/io.h"
#include "core/fd/sys.h"

namespace qz::logfile {
namespace {

// Length of a backup minute stamp, "YYYYMMDD.hhmm".
constexpr std::size_t kTsLength = 13;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// True for an empty view as well, so callers that need at least one digit check the length
// themselves.
bool allDigits(std::string_view s) { return std::all_of(s.begin(), s.end(), isDigit); }

// Escapes the glob(3) metacharacters of a literal path so that only the pattern appended to
// it matches by wildcard.
std::string globEscape(std::string_view literal) {
  std::string out;
  out.reserve(literal.size());
  for (char c : literal) {
    if (c == '*' || c == '?' || c == '[' || c == '\\') {
      out.push_back('\\');
    }
    out.push_back(c);
  }
  return out;
}

// UTC does not repeat an hour at daylight saving changes, and the fixed width makes text order
// equal time order, which the sort in backups relies on. tm_year 116, tm_mon 4, tm_mday 19 at
// 12:35 gives "20160519.1235".
std::string utcMinute(std::chrono::system_clock::time_point now) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{:04}{:02}{:02}.{:02}{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min);
}

// lstat does not follow links, so a dangling symbolic link counts as a taken name; rename would
// replace it.
bool pathExists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> systemGlob(const std::string& pattern) {
  // Zeroed so that globfree below can also run after a failed glob.
  glob_t g{};
  std::vector<std::string> out;
  if (::glob(pattern.c_str(), 0, nullptr, &g) == 0) {
    for (std::size_t i = 0; i < g.gl_pathc; ++i) {
      out.emplace_back(g.gl_pathv[i]);
    }
  }
  globfree(&g);
  return out;
}

Result<void> systemRemove(const std::string& path) {
  if (const fd::SysResult<void> removed = fd::Unlink(path); !removed) {
    return Fail(fd::ErrorText("remove", path, removed.error()));
  }
  return {};
}

Result<void> systemRename(const std::string& from, const std::string& to) {
  if (const fd::SysResult<void> renamed = fd::Rename(from, to); !renamed) {
    return Fail(fd::ErrorText("rename", from + " " + to, renamed.error()));
  }
  return {};
}

}  // namespace

Env Env::Default() {
  return Env{
      .now = [] { return std::chrono::system_clock::now(); },
      .glob = systemGlob,
      .remove = systemRemove,
      .rename = systemRename,
  };
}

bool BackupSuffixValid(std::string_view suffix) {
  if (suffix.size() < kTsLength || !allDigits(suffix.substr(0, 8)) || suffix[8] != '.' ||
      !allDigits(suffix.substr(9, 4))) {
    return false;
  }
  if (suffix.size() == kTsLength) {
    return true;
  }
  // What follows the minute must be a dot and at least one digit: "20160519.1235.2" passes, while
  // "20160519.1235." and "20160519.12351" do not.
  const std::string_view index = suffix.substr(kTsLength);
  return index.size() >= 2 && index[0] == '.' && allDigits(index.substr(1));
}

Writer::Writer(std::string fileName, Options opts, Env env)
    : fileName_(std::move(fileName)), opts_(opts), env_(std::move(env)) {}

Result<Writer> New(std::string fileName, std::int64_t maxSize, int maxBackups, Env env) {
  Writer w(std::move(fileName), Options{.MaxSize = maxSize, .MaxBackups = maxBackups},
           std::move(env));
  // With no descriptor yet, this goes straight to open and skips the size check, so a file already
  // over the limit is rotated by a later Write, not here.
  if (Result<void> r = w.checkFile(0); !r) {
    return std::unexpected(r.error());
  }
  return w;
}

Result<std::size_t> Writer::Write(std::string_view bytes) {
  if (Result<void> r = checkFile(bytes.size()); !r) {
    return std::unexpected(r.error());
  }
  const std::expected<std::size_t, int> written = fd::WriteAll(fd_.Get(), bytes);
  if (!written) {
    return Fail(fd::ErrorText("write", fileName_, written.error()));
  }
  return *written;
}

Result<void> Writer::Close() {
  // The descriptor is released whatever close reports; retrying could close a descriptor
  // that another thread has been given meanwhile.
  if (fd_.Close() != 0 && errno != EINTR) {
    return Fail(fd::ErrorText("close", fileName_, errno));
  }
  return {};
}

Result<void> Writer::checkFile(std::size_t n) {
  if (fd_) {
    struct stat st {};
    if (::stat(fileName_.c_str(), &st) != 0 || static_cast<std::uint64_t>(st.st_dev) != dev_ ||
        static_cast<std::uint64_t>(st.st_ino) != ino_) {
      // Removed, renamed or replaced behind our back: write to a file of that name again.
      fd_.Reset();
    } else if (opts_.MaxSize > 0) {
      const auto size = static_cast<std::uint64_t>(st.st_size);
      const auto max = static_cast<std::uint64_t>(opts_.MaxSize);
      // Testing size first keeps the unsigned subtraction from wrapping, and subtracting avoids
      // overflow in size + n. With max 100 and size 90, 10 more bytes fit exactly and 11 cause a
      // rotation.
      if (size > max || n > max - size) {
        // The descriptor would follow the renamed file; dropping it makes the open below create a
        // new file under the live name.
        fd_.Reset();
        rotate(env_.now());
      }
    }
  }
  if (!fd_) {
    return open();
  }
  return {};
}

Result<void> Writer::open() {
  fd::SysResult<fd::UniqueFd> file;
  // An open interrupted by a signal is tried again; other errors are returned.
  do {
    file = fd::Open(fileName_, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  } while (!file && file.error() == EINTR);
  if (!file) {
    return Fail(fd::ErrorText("open", fileName_, file.error()));
  }
  const fd::SysResult<struct stat> st = fd::Fstat(file->Get());
  if (!st) {
    return Fail(fd::ErrorText("stat", fileName_, st.error()));
  }
  // Set only once fstat has succeeded, so an open descriptor comes with the identity checkFile
  // compares.
  fd_ = std::move(*file);
  dev_ = static_cast<std::uint64_t>(st->st_dev);
  ino_ = static_cast<std::uint64_t>(st->st_ino);
  return {};
}

void Writer::rotate(std::chrono::system_clock::time_point now) {
  auto backupName = [this](const BackupInfo& b) {
    return b.index > 0 ? fmt::format("{}.{}.{}", fileName_, b.ts, b.index)
                       : fmt::format("{}.{}", fileName_, b.ts);
  };

  std::vector<BackupInfo> list;
  bool listed = false;
  if (opts_.MaxBackups >= 1) {
    list = backups();
    listed = true;
    // One place is left for the backup about to be made. With MaxBackups 3 and five backups found,
    // the two newest stay, three are removed, and the rename brings the count back to three.
    const auto keep = static_cast<std::size_t>(opts_.MaxBackups - 1);
    if (list.size() > keep) {
      for (std::size_t i = keep; i < list.size(); ++i) {
        (void)env_.remove(backupName(list[i]));
      }
      list.resize(keep);
    }
  }

  const std::string ts = utcMinute(now);
  // Only the first rotation of this writer takes its starting point from the disk, so that
  // numbering continues after a restart within the same minute. With no backup found, the empty
  // stamp differs from ts and numbering starts at 0.
  if (!lastBackup_) {
    if (!listed) {
      list = backups();
    }
    lastBackup_ = list.empty() ? BackupInfo{} : list.front();
  }
  // A second rotation in minute 20160519.1235 gets the suffix ".1" and a third ".2"; a new minute
  // starts again without a number.
  if (lastBackup_->ts == ts) {
    ++lastBackup_->index;
  } else {
    lastBackup_->ts = ts;
    lastBackup_->index = 0;
  }
  // A backup of that name can exist when the clock went back or another writer rotated the
  // same file; renaming onto it would destroy it, so take the next free number instead.
  std::string name = backupName(*lastBackup_);
  while (pathExists(name)) {
    ++lastBackup_->index;
    name = backupName(*lastBackup_);
  }
  // A failed rename leaves the oversized live file in place; the next write rotates again.
  (void)env_.rename(fileName_, name);
}

// Returns the backups newest first; rotate relies on this both to remove from the tail and to take
// the front as the latest.
std::vector<Writer::BackupInfo> Writer::backups() const {
  const std::string prefix = fileName_ + ".";
  std::vector<BackupInfo> list;
  for (const std::string& match : env_.glob(globEscape(prefix) + "????????.????*")) {
    if (!match.starts_with(prefix)) {
      continue;
    }
    const std::string_view suffix = std::string_view(match).substr(prefix.size());
    // The trailing "*" in the pattern also matches names such as "NAME.20160519.1235.gz". They are
    // skipped here, so rotation neither counts nor removes them.
    if (!BackupSuffixValid(suffix)) {
      continue;
    }
    BackupInfo info{.ts = std::string(suffix.substr(0, kTsLength)), .index = 0};
    if (suffix.size() > kTsLength) {
      const std::string_view digits = suffix.substr(kTsLength + 1);
      const auto [end, ec] =
          std::from_chars(digits.data(), digits.data() + digits.size(), info.index);
      // An index too large for int is skipped rather than listed with a wrong number, which would
      // make rotate build another file's name.
      if (ec != std::errc() || end != digits.data() + digits.size()) {
        continue;
      }
    }
    list.push_back(std::move(info));
  }
  std::sort(list.begin(), list.end(), [](const BackupInfo& a, const BackupInfo& b) {
    // Indexes are compared as numbers, since as text "10" would sort before "9".
    return a.ts != b.ts ? a.ts > b.ts : a.index > b.index;
  });
  return list;
}

}  // namespace qz::logfile
