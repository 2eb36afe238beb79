#pragma once

// Tracker shares faults between the agents of one host through a directory. Every fault this
// agent detects is written there as a fault file (the event's JSON form and a line feed, named
// after FaultFileName, made through a ".tmp" file and a rename so that readers never see half
// a file); other agents' fault files there are looked for at every tick, each recent one is
// handed to this agent once, and every foreign file is removed a few seconds after it was
// first seen. The agents share nothing else: coordination relies on the atomic rename and on
// removal being harmless when another agent got there first.
//
// Own files and a sibling's. Several instances of one agent may run on a host, one per Redis
// server (the template unit), each with its own host ID, and they write fault files under the
// same names as the single agent does: program name, "-", UUID, ".fault". So a name that
// carries AgentName says only "an instance of this agent"; the event inside says which one.
// A file is this tracker's own when its name contains AgentName and the event it holds carries
// this tracker's Host (or it holds no event at all, as before); such a file is never reported
// or removed by it. A file with AgentName and another host ID is a sibling instance's and is
// treated like any other agent's. The answer is kept per file name while the file is listed,
// so each file carrying the name is read once. This keeps the names and the content of the
// fault files, and what a single agent on its host does, as they were: the alternative, a host
// ID in the names of an instance's files, would need each agent to know whether it runs as an
// instance, and readers to parse names that other agents make.
//
// Looking costs nothing while nothing happens: the detection loop watches the directory with
// inotify (DirWatch) and lists it only at the first tick after a foreign fault file came or
// went, after the directory itself changed or was replaced, after lost events, and once a
// minute of ticks as a safety net. The ticks in between remove the remembered files whose
// grace has run out. What is seen and when stays what a listing at every tick gives: a new
// file at the tick after it appears, a removal at the tick at which its grace runs out. Where
// inotify cannot be had, the directory is listed at every tick, with one warning saying why.
//
// Fault files are written by other processes, so their content and their names are untrusted:
// reading never follows a symlink, never blocks, reads at most kMaxFaultFileBytes, and only
// regular files are decoded; a name is shown in the log only in a quoted form when it holds
// anything but printable ASCII.
//
// The caller fills the public fields and then calls Start once, from any thread. Start runs two
// tasks, the recording and the detection loop, as coroutines on the event loop it is given.
// They wait for ticks and faults on the loop, and write, list, read and remove fault files
// inline on the loop's thread: these are small local files, and reading never waits on one.
// The detection loop's watch of the directory is a descriptor on the same loop.
// Both fault queues may be unbuffered. The recording loop waits for faults between ticks, so a
// sender on any thread hands one over while it waits; the detection loop offers each foreign
// fault without waiting, so it is handed over only while the reader waits for it. Before an
// offer the detection loop lets the wake-ups under way on its event loop run, so that a reader
// there that a tick of the same round has just woken is waiting again.
//
// Stop may be called from any thread; Wait blocks the calling thread, so it is for any thread
// but the loop's. FaultsSeen belongs to the detection loop. The tracker, the event loop and the
// queues given to Start must outlive the two tasks; once Wait returns, the tasks touch none of
// them, nor the subscriptions.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "agents/afd/tracker/dir_watch.h"
#include "agents/common/polytick/polytick.h"
#include "api_client/records/event.h"
#include "core/chans/chans.h"
#include "core/clock/clock.h"
#include "core/error/error.h"
#include "core/loop/loop.h"
#include "core/loop/task.h"
#include "core/panic/panic.h"

namespace qz::afd::tracker {

// The largest fault file that is read; a larger one is bad input. A fault event's JSON form
// is a few hundred bytes.
inline constexpr size_t kMaxFaultFileBytes = 64 * 1024;

// How long after first seeing a foreign fault file it is removed. A tick earlier than the
// first sighting (the wall clock stepped back) dates the sighting to that tick. A file that
// cannot be removed (for another reason than being gone already) stays remembered as seen, so
// that it is reported only once; its removal is tried again at every tick and its failure is
// logged once.
inline constexpr std::chrono::seconds kRemoveGrace{5};

// DecodeFaultFile reads the content of a fault file: one event in its JSON form.
Result<api_client::Event> DecodeFaultFile(std::string_view content);

// NotifyDirProblem tells what keeps the process from sharing faults through `dir`: that it is
// missing or not a directory, or which of the rights the tracker needs (read to list it, write
// and search to make, rename and remove files in it) the process's user lacks. The text names
// the directory and that user; nothing when the directory serves.
std::optional<std::string> NotifyDirProblem(const std::string& dir);

struct Tracker {
  // The shared directory.
  std::string NotifyDir;
  // How long a fault stays relevant: older faults are neither written nor reported.
  std::chrono::nanoseconds Interlude{0};
  // The file name of a fault, with one "%s" standing for the event's UUID.
  std::string FaultFileName;
  // The host identifier: a fault file whose name contains AgentName is this tracker's own
  // when its event carries this Host, and a sibling instance's otherwise.
  uint64_t Host = 0;
  // The agent's program name. Files whose names contain it and whose events carry Host are
  // this agent's own and are never reported or removed by it.
  std::string AgentName;
  // When this tracker first saw each foreign fault file, by file name. It survives a restart
  // of the detection loop.
  std::map<std::string, clock::TimePoint, std::less<>> FaultsSeen;
  // What ends the process when the restart runner of a loop gives up (the agent gives its own
  // way, so that giving up reads and ends the same everywhere); unset, std::terminate.
  std::function<void(const Panic&)> GiveUp;

  // Start keeps `detectSub` for Stop and spawns the two loops on `loop`, each under the restart
  // runner with its default options: recording with `recordSub`'s ticks and the faults to
  // write from `toRecord`, detection with `detectSub`'s ticks, handing foreign faults to
  // `detected` without waiting. When either loop returns it closes the other one's tick queue
  // and unsubscribes its own, so both end. A runner that gives up ends the process through
  // GiveUp. Safe from
  // any thread: the loops start in the event loop's next pass.
  void Start(loop::Loop& loop, std::shared_ptr<common::polytick::Subscriber> recordSub,
             std::shared_ptr<common::polytick::Subscriber> detectSub,
             chans::Chan<api_client::Event>& toRecord, chans::Chan<api_client::Event>& detected);

  // Stop closes the detection loop's tick queue; both loops then end.
  void Stop();

  // Wait blocks until both loops have ended. Only after Start, and never on the loop's thread.
  void Wait();

  // The loops themselves, for tests that drive them with ticks of their own; they run on
  // `loop`, which must be the loop whose thread resumes them.
  loop::Task<void> RecordFaults(loop::Loop& loop, chans::Chan<common::polytick::Tick>& ticks,
                                chans::Chan<api_client::Event>& faults);
  loop::Task<void> DetectFaults(loop::Loop& loop, chans::Chan<common::polytick::Tick>& ticks,
                                chans::Chan<api_client::Event>& detected);

  // FileName is FaultFileName with the UUID in place of its "%s".
  std::string FileName(std::string_view uuid) const;

  // For tests: the inotify calls of the detection loop's watch (set before the loop starts),
  // and how many ticks have listed the directory (read while the loop is not running).
  void SetInotifyCalls(InotifyCalls calls) { inotifyCalls_ = calls; }
  uint64_t Listings() const { return listings_; }

 private:
  // The ticks-driven body of one of the two loops (RecordFaults or DetectFaults with its
  // queue).
  using Body = std::function<loop::Task<void>(chans::Chan<common::polytick::Tick>& ticks)>;
  // One loop under its runner, from its start to the close of its signal; and one run of it,
  // checked in under `name`, from its check-in to the end of its own ticks, which then ends
  // the other loop's ticks too, so that the two loops end together.
  loop::Task<void> runLoop(loop::Loop& loop, std::string name,
                           std::shared_ptr<common::polytick::Subscriber> own,
                           std::shared_ptr<common::polytick::Subscriber> other, Body body,
                           std::shared_ptr<chans::Signal> done);
  static loop::Task<void> runOnce(const std::string& name, common::polytick::Subscriber& own,
                                  common::polytick::Subscriber& other, const Body& body);

  void record(const api_client::Event& e) const;
  // One tick's listing of the directory: forgets the files gone, hands the new ones over and
  // removes those whose grace has run out. Resumes with false when the next tick must list
  // again: the listing failed, or a file was not taken.
  loop::Task<bool> detect(loop::Loop& loop, clock::TimePoint now,
                          chans::Chan<api_client::Event>& detected);
  // A tick without a listing: every remembered file whose grace has run out is removed.
  void expireAll(clock::TimePoint now);
  // Removes the remembered file once its grace has run out, and forgets it once it is gone.
  void expire(std::map<std::string, clock::TimePoint, std::less<>>::iterator seen,
              clock::TimePoint now);

  // Whether a listed fault file is this tracker's own (see the header's comment); reads a
  // file that carries AgentName once and remembers the answer in ownFiles_.
  bool isOwn(const std::string& name);

  // Of the listed files that carry AgentName: whether each is this tracker's own. Belongs to
  // the detection loop.
  std::map<std::string, bool, std::less<>> ownFiles_;
  // The foreign fault files whose removal failed for another reason than their absence,
  // by file name: their failure has been logged. Belongs to the detection loop, like
  // FaultsSeen.
  std::set<std::string, std::less<>> unremovable_;
  InotifyCalls inotifyCalls_;
  // Belong to the detection loop: how many ticks listed the directory, and whether the
  // failure of its watch was logged (once for the tracker's life, over restarts of the loop).
  uint64_t listings_ = 0;
  bool watchFailureLogged_ = false;
  std::shared_ptr<common::polytick::Subscriber> subs_;
  std::shared_ptr<chans::Signal> recordDone_;
  std::shared_ptr<chans::Signal> detectDone_;
};

}  // namespace qz::afd::tracker
