#include "agents/afd/tracker/dir_watch.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>

#include "core/fd/io.h"

namespace qz::afd::tracker {
namespace {

// What the watch reports: names coming and going, the directory's own attributes (children's
// attribute changes come too and are passed over), and the directory going away. IN_ONLYDIR
// makes a path that names something else fail like a missing directory.
constexpr uint32_t kWatchMask = IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM | IN_ATTRIB |
                                IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

// Failures of a watch that mean there is no directory to list at the path for now: the listing
// fails the same way and says so at every tick, and the watch is tried again at the next one.
bool noDirectory(int err) { return err == ENOENT || err == ENOTDIR || err == EACCES; }

}  // namespace

DirWatch::DirWatch(loop::Loop& loop, std::string dir, Filter matters, InotifyCalls calls)
    : loop_(loop), dir_(std::move(dir)), matters_(std::move(matters)), calls_(calls) {}

DirWatch::~DirWatch() {
  if (watchedOnLoop_) {
    loop_.Unwatch(inotify_.Get());
  }
}

DirWatch::Verdict DirWatch::AtTick() {
  Verdict v;
  if (!started_) {
    started_ = true;
    if (auto r = start(); !r) {
      fallBack();
      v.fellBack = r.error();
    }
  }
  if (readFailure_) {
    fallBack();
    v.fellBack = std::exchange(readFailure_, std::nullopt);
  }
  if (everyTick_) {
    v.list = true;
    return v;
  }
  // Without a watch the path is watched again; with one, a minute of ticks without a listing
  // calls for one, and for a check that the path still names the watched directory.
  if (wd_ < 0 || ++quietTicks_ >= kTicksBetweenListings) {
    const auto added = addWatch();
    if (!added) {
      fallBack();
      v.fellBack = added.error();
      v.list = true;
      return v;
    }
    changed_ = true;
  }
  if (changed_) {
    // Cleared before the listing, so that what happens while it runs is listed next time.
    changed_ = false;
    quietTicks_ = 0;
    v.list = true;
  }
  return v;
}

Result<void> DirWatch::start() {
  inotify_ = fd::UniqueFd(calls_.init(IN_NONBLOCK | IN_CLOEXEC));
  if (!inotify_) {
    return Fail(fd::ErrorText("inotify_init1", "", errno));
  }
  if (auto r = loop_.Watch(inotify_.Get(), EPOLLIN, [this](uint32_t) { takeEvents(); }); !r) {
    return Fail(r.error());
  }
  watchedOnLoop_ = true;
  return {};
}

Result<void> DirWatch::addWatch() {
  const int wd = calls_.addWatch(inotify_.Get(), dir_.c_str(), kWatchMask);
  if (wd < 0) {
    const int err = errno;
    if (!noDirectory(err)) {
      return Fail(fd::ErrorText("inotify_add_watch", "", err));
    }
    // A directory that was renamed away is watched no more either.
    dropWatch();
    return {};
  }
  if (wd != wd_) {
    // Another directory than the watched one has come to the path.
    dropWatch();
    wd_ = wd;
  }
  return {};
}

void DirWatch::dropWatch() {
  if (wd_ >= 0) {
    ::inotify_rm_watch(inotify_.Get(), std::exchange(wd_, -1));
  }
}

void DirWatch::fallBack() {
  if (watchedOnLoop_) {
    watchedOnLoop_ = false;
    loop_.Unwatch(inotify_.Get());
  }
  inotify_.Reset();
  wd_ = -1;
  everyTick_ = true;
}

// Takes every event queued by now, so that a tick that comes after a change finds it taken:
// reads until a read leaves room for one more event of any size, which means that the queue
// was empty, or until the queue reports empty.
void DirWatch::takeEvents() {
  constexpr size_t kLargestEvent = sizeof(struct inotify_event) + NAME_MAX + 1;
  alignas(struct inotify_event) char buf[4096];
  static_assert(sizeof buf >= 2 * kLargestEvent);
  for (;;) {
    ssize_t n;
    do {
      n = ::read(inotify_.Get(), buf, sizeof buf);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      if (const int err = errno; err != EAGAIN) {
        // Nothing is read any more: the next tick gives up the watch and lists from then on.
        readFailure_ = Error(fd::ErrorText("read inotify events", "", err));
        watchedOnLoop_ = false;
        loop_.Unwatch(inotify_.Get());
      }
      return;
    }
    const size_t got = static_cast<size_t>(n);
    for (size_t at = 0; at + sizeof(struct inotify_event) <= got;) {
      struct inotify_event e;
      std::memcpy(&e, buf + at, sizeof e);
      at += sizeof e;
      const size_t len = std::min<size_t>(e.len, got - at);
      takeEvent(e, std::string_view(buf + at, ::strnlen(buf + at, len)));
      at += len;
    }
    if (got + kLargestEvent <= sizeof buf) {
      return;
    }
  }
}

void DirWatch::takeEvent(const struct inotify_event& e, std::string_view name) {
  if ((e.mask & IN_Q_OVERFLOW) != 0) {
    changed_ = true;
    return;
  }
  if (wd_ < 0 || e.wd != wd_) {
    return;  // from a watch given up already
  }
  if ((e.mask & (IN_IGNORED | IN_DELETE_SELF | IN_UNMOUNT)) != 0) {
    // The kernel has removed the watch, or is about to.
    wd_ = -1;
    changed_ = true;
    return;
  }
  if ((e.mask & IN_MOVE_SELF) != 0) {
    // The directory lives on elsewhere: the path is what counts.
    dropWatch();
    changed_ = true;
    return;
  }
  if (name.empty()) {
    if ((e.mask & IN_ATTRIB) != 0) {
      changed_ = true;
    }
    return;
  }
  if ((e.mask & (IN_CREATE | IN_MOVED_TO)) != 0) {
    changed_ = changed_ || matters_(name, false);
  } else if ((e.mask & (IN_DELETE | IN_MOVED_FROM)) != 0) {
    changed_ = changed_ || matters_(name, true);
  }
}

}  // namespace qz::afd::tracker
