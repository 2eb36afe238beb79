#include "agents/afd/tracker/tracker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <functional>
#include <optional>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "agents/afd/tracker/dir_watch.h"
#include "agents/checkin/task_health.h"
#include "core/fd/ids.h"
#include "core/fd/io.h"
#include "core/fd/sys.h"
#include "core/fd/unique_fd.h"
#include "core/gofmt/number.h"
#include "core/gofmt/quote.h"
#include "core/loop/chan.h"
#include "log/log.h"
#include "robustly/robustly.h"

namespace qz::afd::tracker {
namespace {

constexpr std::string_view kFaultSuffix = ".fault";
constexpr std::string_view kTmpSuffix = ".tmp";
constexpr mode_t kFaultFileMode = 0640;

// A file name or path as it may appear in a log line: as it is when it holds only printable
// ASCII, otherwise quoted, so that a name made by another process can neither break the line
// nor pass for something else.
std::string shown(std::string_view name) {
  const bool plain = std::all_of(name.begin(), name.end(), [](char c) {
    return static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7f;
  });
  return plain ? std::string(name) : gofmt::Quote(name);
}

std::string join(std::string_view dir, std::string_view name) {
  if (dir.empty()) {
    return std::string(name);
  }
  std::string path(dir);
  if (path.back() != '/') {
    path.push_back('/');
  }
  path.append(name);
  return path;
}

clock::TimePoint fromTimespec(const struct timespec& ts) {
  return clock::TimePoint(std::chrono::duration_cast<clock::TimePoint::duration>(
      std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
}

// The Go-syntax form of an event for debug lines: the record's type name and every field
// with its value.
std::string goSyntax(const api_client::Event& e) {
  return fmt::format(
      "api_client.Event{{Start:{:#x}, UUID:{}, Host:{:#x}, Type:{}, Category:{}, Metric:{}, "
      "Duration:{}, Level:{}, Score:{}, Digest:{:#x}, Message:{}, Meta:{}, Action:{}, "
      "Alert:{:#x}, Internal:{}}}",
      e.Start, gofmt::Quote(e.UUID), e.Host, gofmt::Quote(e.Type), gofmt::Quote(e.Category),
      gofmt::Quote(e.Metric), gofmt::FormatFloat(e.Duration), gofmt::Quote(e.Level),
      gofmt::FormatFloat(e.Score), e.Digest, gofmt::Quote(e.Message), gofmt::Quote(e.Meta),
      gofmt::Quote(e.Action), e.Alert, e.Internal);
}

// Reads a foreign fault file: never through a symlink, never waiting on a special file, and
// never more than kMaxFaultFileBytes.
Result<std::string> readFaultFile(const std::string& path) {
  const fd::SysResult<fd::UniqueFd> f =
      fd::Open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (!f) {
    return Fail(fd::ErrorText("open", shown(path), f.error()));
  }
  const fd::SysResult<struct stat> st = fd::Fstat(f->Get());
  if (!st) {
    return Fail(fd::ErrorText("stat", shown(path), st.error()));
  }
  if (!S_ISREG(st->st_mode)) {
    return Fail(fmt::format("read {}: not a regular file", shown(path)));
  }
  std::expected<std::string, int> content = fd::ReadUpTo(f->Get(), kMaxFaultFileBytes);
  if (!content) {
    return Fail(fd::ErrorText("read", shown(path), content.error()));
  }
  if (content->size() > kMaxFaultFileBytes) {
    return Fail(fmt::format("read {}: file larger than {} bytes", shown(path), kMaxFaultFileBytes));
  }
  return std::move(*content);
}

// Whether a directory entry is a fault file: a fault file's suffix (a temporary file has
// another). Whose it is, is Tracker::isOwn's question.
bool isFaultFile(std::string_view name) {
  return name.size() >= kFaultSuffix.size() && name.ends_with(kFaultSuffix);
}

// Lists the names of the fault files in `dir`, in ascending order.
Result<std::vector<std::string>> listFaultFiles(const std::string& dir) {
  fd::SysResult<fd::Dir> d = fd::Dir::Open(dir);
  if (!d) {
    return Fail(fd::ErrorText("open", shown(dir), d.error()));
  }
  std::vector<std::string> names;
  for (;;) {
    fd::SysResult<std::optional<std::string>> entry = d->Next();
    if (!entry) {
      return Fail(fd::ErrorText("readdirent", shown(dir), entry.error()));
    }
    if (!*entry) {
      break;
    }
    if (isFaultFile(**entry)) {
      names.push_back(std::move(**entry));
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Removes a foreign fault file; a directory of that name goes too when it is empty. Gives 0,
// or the errno of the failure.
int removeFaultFile(const std::string& path) {
  const fd::SysResult<void> unlinked = fd::Unlink(path);
  if (unlinked || unlinked.error() != EISDIR) {
    return unlinked ? 0 : unlinked.error();
  }
  const fd::SysResult<void> removed = fd::Rmdir(path);
  return removed ? 0 : removed.error();
}

// Runs a loop under the restart runner with its default options, each run a fresh coroutine
// from make(). A runner that gives up ends the process through giveUp, or, without one, the
// way an exception that leaves a thread does: through std::terminate.
loop::Task<void> underRunner(loop::Loop& loop, std::function<loop::Task<void>()> make,
                             const std::function<void(const Panic&)>& giveUp) {
  try {
    co_await robustly::Run(loop, std::move(make));
  } catch (const Panic& p) {
    if (giveUp) {
      giveUp(p);
    }
    std::terminate();
  }
}

}  // namespace

std::optional<std::string> NotifyDirProblem(const std::string& dir) {
  const std::string tail =
      "; fault files are neither written nor read there, so faults are not shared with the "
      "other agents of this host";
  const fd::SysResult<struct stat> st = fd::Stat(dir);
  if (!st) {
    if (st.error() == ENOENT) {
      return fmt::format("fault directory {}: no such directory{}", shown(dir), tail);
    }
    return fd::ErrorText("fault directory", shown(dir), st.error()) + tail;
  }
  if (!S_ISDIR(st->st_mode)) {
    return fmt::format("fault directory {}: not a directory{}", shown(dir), tail);
  }
  struct Right {
    int mode;
    std::string_view name;
  };
  const Right rights[] = {{R_OK, "read"}, {W_OK, "write"}, {X_OK, "search"}};
  std::vector<std::string_view> names;
  std::string letters;
  for (const Right& r : rights) {
    if (!fd::AccessEffective(dir, r.mode)) {
      names.push_back(r.name);
      letters += r.name == "search" ? 'x' : r.name.front();
    }
  }
  if (names.empty()) {
    return std::nullopt;
  }
  // "read", "read and write", "read, write and search".
  std::string lacking(names.front());
  for (size_t i = 1; i < names.size(); ++i) {
    lacking += i + 1 == names.size() ? " and " : ", ";
    lacking += names[i];
  }
  return fmt::format("fault directory {}: the agent's user {} lacks the right to {} it ({}){}",
                     shown(dir), fd::UserName(::geteuid()), lacking, letters, tail);
}

Result<api_client::Event> DecodeFaultFile(std::string_view content) {
  return api_client::UnmarshalEvent(content);
}

std::string Tracker::FileName(std::string_view uuid) const {
  std::string name = FaultFileName;
  if (const size_t at = name.find("%s"); at != std::string::npos) {
    name.replace(at, 2, uuid);
  }
  return name;
}

void Tracker::Start(loop::Loop& loop, std::shared_ptr<common::polytick::Subscriber> recordSub,
                    std::shared_ptr<common::polytick::Subscriber> detectSub,
                    chans::Chan<api_client::Event>& toRecord,
                    chans::Chan<api_client::Event>& detected) {
  subs_ = detectSub;
  recordDone_ = std::make_shared<chans::Signal>();
  detectDone_ = std::make_shared<chans::Signal>();
  const Body record = [this, &loop, &toRecord](chans::Chan<common::polytick::Tick>& ticks) {
    return RecordFaults(loop, ticks, toRecord);
  };
  const Body detect = [this, &loop, &detected](chans::Chan<common::polytick::Tick>& ticks) {
    return DetectFaults(loop, ticks, detected);
  };
  loop.Post([this, &loop, recordSub = std::move(recordSub), detectSub = std::move(detectSub),
             record, detect, recordDone = recordDone_, detectDone = detectDone_] {
    loop::Spawn(loop, runLoop(loop, "recordFaults", recordSub, detectSub, record, recordDone));
    loop::Spawn(loop, runLoop(loop, "detectFaults", detectSub, recordSub, detect, detectDone));
  });
}

loop::Task<void> Tracker::runLoop(loop::Loop& loop, std::string name,
                                  std::shared_ptr<common::polytick::Subscriber> own,
                                  std::shared_ptr<common::polytick::Subscriber> other, Body body,
                                  std::shared_ptr<chans::Signal> done) {
  co_await underRunner(loop, [&] { return runOnce(name, *own, *other, body); }, GiveUp);
  // Nothing of the tracker or the ticker is touched once Wait can return.
  own.reset();
  other.reset();
  done->Close();
}

loop::Task<void> Tracker::runOnce(const std::string& name, common::polytick::Subscriber& own,
                                  common::polytick::Subscriber& other, const Body& body) {
  checkin::Update(name, "Started", "");
  checkin::ExitOnScopeEnd exit(name);
  co_await body(own.C());
  other.Nuke();
  own.Unsubscribe();
}

void Tracker::Stop() {
  if (subs_) {
    subs_->Nuke();
  }
}

void Tracker::Wait() {
  if (recordDone_) {
    recordDone_->Wait();
  }
  if (detectDone_) {
    detectDone_->Wait();
  }
}

loop::Task<void> Tracker::RecordFaults(loop::Loop& loop, chans::Chan<common::polytick::Tick>& ticks,
                                       chans::Chan<api_client::Event>& faults) {
  // The zero time: before the first tick nothing is too old.
  clock::TimePoint lastTick{};
  for (;;) {
    std::optional<common::polytick::Tick> tick;
    std::optional<api_client::Event> fault;
    if (co_await loop::Select(loop, ticks.RecvCase(&tick), faults.RecvCase(&fault)) == 0) {
      if (!tick) {
        co_return;
      }
      lastTick = *tick;
      checkin::Update("recordFaults", "OK", "");
      continue;
    }
    if (!fault) {
      co_return;
    }
    const auto relevantUntil = clock::TimePoint(std::chrono::seconds(fault->Start)) +
                               std::chrono::duration_cast<clock::TimePoint::duration>(Interlude);
    if (relevantUntil < lastTick) {
      log::Debugf("fault is too old, ignoring: {}", goSyntax(*fault));
      continue;
    }
    record(*fault);
  }
}

void Tracker::record(const api_client::Event& e) const {
  const auto line = api_client::MarshalEventLine(e);
  if (!line) {
    log::Warnln(line.error());
    return;
  }
  const std::string path = join(NotifyDir, FileName(e.UUID));
  const std::string tmp = path + std::string(kTmpSuffix);
  fd::SysResult<fd::UniqueFd> f =
      fd::Open(tmp, O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, kFaultFileMode);
  if (!f) {
    log::Warnf("{}", fd::ErrorText("open", shown(tmp), f.error()));
    return;
  }
  // A temporary file that could not be completed is removed, so that no partial file is
  // left behind in a directory that other agents share.
  auto fail = [&tmp, &f](std::string_view op, int err) {
    log::Warnf("{}", fd::ErrorText(op, shown(tmp), err));
    f->Reset();
    (void)fd::Unlink(tmp);
  };
  if (const auto written = fd::WriteAll(f->Get(), *line); !written) {
    fail("write", written.error());
    return;
  }
  if (f->Close() != 0) {
    fail("close", errno);
    return;
  }
  if (const fd::SysResult<void> renamed = fd::Rename(tmp, path); !renamed) {
    log::Warnf("{}", fd::ErrorText("rename", shown(tmp) + " " + shown(path), renamed.error()));
    (void)fd::Unlink(tmp);
  }
}

loop::Task<void> Tracker::DetectFaults(loop::Loop& loop, chans::Chan<common::polytick::Tick>& ticks,
                                       chans::Chan<api_client::Event>& detected) {
  // A name that comes in matters when it is a foreign fault file; one that goes, when it is
  // also remembered: the files this loop removes itself are forgotten as they go.
  DirWatch watch(
      loop, NotifyDir,
      [this](std::string_view name, bool gone) {
        return isFaultFile(name) &&
               (!gone || FaultsSeen.contains(name) || unremovable_.contains(name));
      },
      inotifyCalls_);
  for (;;) {
    const std::optional<common::polytick::Tick> tick = co_await loop::Recv(loop, ticks);
    if (!tick) {
      co_return;
    }
    checkin::Update("detectFaults", "OK", "");
    const DirWatch::Verdict verdict = watch.AtTick();
    if (verdict.fellBack && !watchFailureLogged_) {
      watchFailureLogged_ = true;
      log::Warnf("watch {}: {}; the directory is scanned every second instead", shown(NotifyDir),
                 verdict.fellBack->Message());
    }
    if (!verdict.list) {
      // Nothing came or went: the files of the last listing are the ones remembered.
      expireAll(*tick);
      continue;
    }
    ++listings_;
    if (!co_await detect(loop, *tick, detected)) {
      watch.ListAgain();
    }
  }
}

void Tracker::expireAll(clock::TimePoint now) {
  for (auto seen = FaultsSeen.begin(); seen != FaultsSeen.end();) {
    const auto next = std::next(seen);
    expire(seen, now);
    seen = next;
  }
}

void Tracker::expire(std::map<std::string, clock::TimePoint, std::less<>>::iterator seen,
                     clock::TimePoint now) {
  // A tick earlier than the first sighting means the wall clock stepped back: the entry is
  // dated to this tick, so that the grace runs from here instead of lasting as long as the
  // step.
  if (now < seen->second) {
    seen->second = now;
  }
  if (now - seen->second <= kRemoveGrace) {
    return;
  }
  const std::string path = join(NotifyDir, seen->first);
  const int err = removeFaultFile(path);
  if (err == 0 || err == ENOENT) {
    // Gone, by this agent or by another one that got there first.
    if (err != 0) {
      log::Debugf("{}", fd::ErrorText("remove", shown(path), err));
    }
    unremovable_.erase(seen->first);
    FaultsSeen.erase(seen);
  } else if (unremovable_.insert(seen->first).second) {
    // The entry stays, so the file is not taken for a new one at the next tick; the
    // removal is tried again at every tick, and the failure is logged once.
    log::Warnf("{}", fd::ErrorText("remove", shown(path), err));
  }
}

loop::Task<bool> Tracker::detect(loop::Loop& loop, clock::TimePoint now,
                                 chans::Chan<api_client::Event>& detected) {
  auto listed = listFaultFiles(NotifyDir);
  if (!listed) {
    log::Warnln(listed.error());
    co_return false;
  }
  // What is known of the files that carry the agent's name goes with them.
  std::erase_if(ownFiles_, [&listed](const auto& known) {
    return !std::binary_search(listed->begin(), listed->end(), known.first);
  });
  std::erase_if(*listed, [this](const std::string& name) { return isOwn(name); });
  const auto& names = listed;
  // Files that are gone (most often removed by another agent) are forgotten, so that the
  // table stays as small as the directory.
  const auto gone = [&names](const std::string& name) {
    return !std::binary_search(names->begin(), names->end(), name);
  };
  std::erase_if(FaultsSeen, [&gone](const auto& seen) { return gone(seen.first); });
  std::erase_if(unremovable_, gone);
  const auto interlude = std::chrono::duration_cast<clock::TimePoint::duration>(Interlude);
  bool readerMayWait = true;
  bool complete = true;
  for (const std::string& name : *names) {
    if (const auto seen = FaultsSeen.find(name); seen != FaultsSeen.end()) {
      expire(seen, now);
      continue;
    }
    const std::string path = join(NotifyDir, name);
    FaultsSeen.emplace(name, now);
    const fd::SysResult<struct stat> st = fd::Lstat(path);
    if (!st) {
      log::Warnf("{}", fd::ErrorText("lstat", shown(path), st.error()));
      continue;
    }
    if (fromTimespec(st->st_mtim) < now - interlude) {
      continue;
    }
    const auto content = readFaultFile(path);
    if (!content) {
      log::Warnln(content.error());
      continue;
    }
    auto event = DecodeFaultFile(*content);
    if (!event) {
      log::Warnf("Couldn't unmarshall JSON for fault file {}: {}", shown(path),
                 event.error().Message());
      continue;
    }
    // The reader may be woken at this very moment by a tick of the same round (in the agent the
    // fault sender, on this loop), or by the previous fault; woken, it waits for no fault until
    // it has run, and an offer before that would miss it at every tick. So the wake-ups under
    // way run first: a zero sleep resumes this loop in the next wait, after what other threads
    // have posted by then (a Yield would go before that). Once an offer has found nobody
    // waiting, the rest of the pass offers at once.
    if (readerMayWait) {
      co_await loop::Sleep(loop, std::chrono::nanoseconds(0));
    }
    readerMayWait = detected.Offer(std::move(*event));
    if (readerMayWait) {
      log::Println("acknowledged fault", shown(path));
    } else {
      log::Debugln("couldn't send fault notification to channel");
      // Forgotten, the file is new again at the next tick, which lists the directory for it.
      FaultsSeen.erase(name);
      complete = false;
    }
  }
  co_return complete;
}

bool Tracker::isOwn(const std::string& name) {
  if (AgentName.empty() || name.find(AgentName) == std::string::npos) {
    return false;
  }
  if (const auto known = ownFiles_.find(name); known != ownFiles_.end()) {
    return known->second;
  }
  // The name is the agent's: the host ID inside tells this instance's files from another
  // instance's. A file that cannot be read now is left alone and looked at again at the next
  // listing; one that holds no event is nobody's to report, and stays as before.
  const auto content = readFaultFile(join(NotifyDir, name));
  if (!content) {
    return true;
  }
  const auto event = DecodeFaultFile(*content);
  const bool own = !event || event->Host == Host;
  ownFiles_.emplace(name, own);
  return own;
}

}  // namespace qz::afd::tracker
