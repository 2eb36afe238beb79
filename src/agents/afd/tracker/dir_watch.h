#pragma once

// DirWatch tells the tracker's detection loop at which ticks the shared directory must be
// listed, so that a directory in which nothing happens costs no system call at all.
//
// It watches the directory through a non-blocking inotify descriptor on the event loop, and
// asks for a listing at the first tick after a change that matters: a name coming in (made,
// or renamed into the directory) that the caller's filter takes, a name going away (removed,
// or renamed out) that the filter takes, a change of the directory's own attributes (its
// permissions may now let a listing fail, or succeed again), a lost event (the kernel's queue
// overflowed). Once a minute of ticks without a listing it asks for one anyway, as a safety
// net, and checks that the path still names the watched directory.
//
// When the directory goes (removed, renamed away, replaced, its file system unmounted), or
// when the path names no directory that could be listed (missing, not a directory, not
// readable), every tick asks for a listing (which reports the failure as it always has) and
// tries to watch the path again; the first tick at which that works lists the directory.
// When inotify cannot be had at all (no instance left: the limit is shared by every process
// of the user; a watch refused for another reason, such as the limit of watches or a file
// system that does not support it), every tick asks for a listing from then on, and the tick
// at which that began carries the reason, once.
//
// Not safe for concurrent use: a DirWatch belongs to the task that calls AtTick, on the
// thread of the loop it watches on, and its filter runs there too, from the loop's callback.
// It owns its inotify descriptor and its watch on the loop; the loop must outlive it.

#include <sys/inotify.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error/error.h"
#include "core/fd/unique_fd.h"
#include "core/loop/loop.h"

namespace qz::afd::tracker {

// How many ticks may pass without a listing of a watched directory: a minute of the agent's
// one-second ticks.
inline constexpr int kTicksBetweenListings = 60;

// The inotify calls of a DirWatch: the system's, or stand-ins of a test that make them fail.
struct InotifyCalls {
  int (*init)(int flags) = ::inotify_init1;
  int (*addWatch)(int fd, const char* path, uint32_t mask) = ::inotify_add_watch;
};

class DirWatch {
 public:
  // Filter tells whether an event about `name` calls for a listing: `gone` is true for a
  // name that left the directory, false for one that came in.
  using Filter = std::function<bool(std::string_view name, bool gone)>;

  // What AtTick decided.
  struct Verdict {
    // Whether to list the directory at this tick.
    bool list = false;
    // Set at the tick at which inotify was given up: what failed.
    std::optional<Error> fellBack;
  };

  // Makes no system call yet: the first AtTick does.
  DirWatch(loop::Loop& loop, std::string dir, Filter matters, InotifyCalls calls = {});
  ~DirWatch();
  DirWatch(const DirWatch&) = delete;
  DirWatch& operator=(const DirWatch&) = delete;

  // AtTick is called at every tick, before the directory would be listed. The first call
  // sets up inotify; a call without a watch on the directory tries to make one.
  Verdict AtTick();

  // ListAgain asks for a listing at the next tick, whatever happens in the directory (a
  // listing that failed, or found a file that is to be looked at again).
  void ListAgain() { changed_ = true; }

 private:
  Result<void> start();
  // Watches the path; no directory there to watch leaves none, and is no failure.
  Result<void> addWatch();
  void dropWatch();
  void fallBack();
  void takeEvents();
  void takeEvent(const struct inotify_event& e, std::string_view name);

  loop::Loop& loop_;
  const std::string dir_;
  const Filter matters_;
  const InotifyCalls calls_;
  fd::UniqueFd inotify_;
  bool watchedOnLoop_ = false;
  bool started_ = false;
  bool everyTick_ = false;  // inotify was given up: every tick lists
  int wd_ = -1;             // the directory's watch, -1 for none
  bool changed_ = true;     // list at the next tick
  int quietTicks_ = 0;      // ticks since the last listing
  // A failure met while reading events, for the next tick to report.
  std::optional<Error> readFailure_;
};

}  // namespace qz::afd::tracker
