#include "core/loop/loop.h"

#include <fmt/format.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <utility>

#include "core/fd/io.h"
#include "core/panic/panic.h"

namespace qz::loop {
namespace {

// ThreadClaim makes the calling thread the one that runs the loop, for its scope: Run and
// RunUntilIdle hold one. Running a loop that another thread runs is a crash.
class ThreadClaim {
 public:
  explicit ThreadClaim(std::atomic<std::thread::id>& thread) : thread_(thread) {
    std::thread::id none;
    if (!thread_.compare_exchange_strong(none, std::this_thread::get_id())) {
      throw Panic("event loop: Run while the loop is running");
    }
  }
  ~ThreadClaim() { thread_.store(std::thread::id()); }
  ThreadClaim(const ThreadClaim&) = delete;
  ThreadClaim& operator=(const ThreadClaim&) = delete;

 private:
  std::atomic<std::thread::id>& thread_;
};

// The key of the loop's own descriptor (the inbox's eventfd) in epoll's event data. A watch's
// key carries a generation of at least 1 in its upper half (see Watch), so it never equals it.
constexpr uint64_t kWakeKey = 0;

// Events taken from the kernel in one epoll_wait; more simply wait for the next pass.
constexpr int kMaxEvents = 64;

// While items keep becoming ready, the loop looks for descriptor events at most this often
// (work posted by other threads is looked for at every pass). A burst (a tick fanned out to
// the tasks, their samples passed on to the sender) runs in a few passes within microseconds
// and needs no look at all; a task that keeps yielding still lets the descriptors in within
// this time. Due timers are queued at every pass.
constexpr auto kPollEvery = std::chrono::milliseconds(1);

// Below this many heap entries cancelled timers are left to drain away with their deadlines.
constexpr size_t kCompactTimersFrom = 64;

// Orders the timer heap so that its front is the earliest deadline, the first set among equals.
struct Later {
  template <class E>
  bool operator()(const E& a, const E& b) const {
    return a.deadline != b.deadline ? a.deadline > b.deadline : a.id > b.id;
  }
};

// Cleared once epoll_pwait2 has been refused, by a kernel without it (before Linux 5.11:
// ENOSYS) or by a system call filter that does not know it yet (EPERM, as a unit's
// SystemCallErrorNumber gives it); every loop then waits with epoll_wait, whose timeout in
// whole milliseconds is rounded up.
std::atomic<bool> havePwait2{true};

// Waits like epoll_wait, for at most `timeout` (none: without end), on the monotonic clock.
int epollWait(int epoll, epoll_event* events, int max, const timespec* timeout) {
  if (havePwait2.load(std::memory_order_relaxed)) {
    const int n = ::epoll_pwait2(epoll, events, max, timeout, nullptr);
    if (n >= 0 || (errno != ENOSYS && errno != EPERM)) {
      return n;
    }
    havePwait2.store(false, std::memory_order_relaxed);
  }
  int ms = -1;
  if (timeout != nullptr) {
    const int64_t ns = int64_t{timeout->tv_sec} * 1'000'000'000 + timeout->tv_nsec;
    ms = static_cast<int>(std::min<int64_t>((ns + 999'999) / 1'000'000, 1'000'000'000));
  }
  return ::epoll_wait(epoll, events, max, ms);
}

[[noreturn]] void crash(std::string_view what) {
  throw Panic(fmt::format("event loop: {}: {}", what, fd::ErrnoText(errno)));
}

Result<fd::UniqueFd> made(int fd, std::string_view what) {
  if (fd < 0) {
    return Fail(fmt::format("event loop: {}: {}", what, fd::ErrnoText(errno)));
  }
  return fd::UniqueFd(fd);
}

}  // namespace

namespace internal {
namespace {

// The hand-over slot of the innermost Resume on this thread; null outside any.
thread_local std::coroutine_handle<>* handOverSlot = nullptr;

}  // namespace

void Resume(std::coroutine_handle<> frame) {
  std::coroutine_handle<> next;
  struct Restore {
    std::coroutine_handle<>* outer;
    ~Restore() { handOverSlot = outer; }
  } restore{std::exchange(handOverSlot, &next)};
  while (frame) {
    frame.resume();
    frame = std::exchange(next, {});
  }
}

std::coroutine_handle<> HandOver(std::coroutine_handle<> next) noexcept {
  if (handOverSlot == nullptr || *handOverSlot) {
    return next;
  }
  *handOverSlot = next;
  return std::noop_coroutine();
}

bool Inbox::Post(Callback fn) {
  bool wasEmpty = false;
  {
    sync::MutexLock lock(mu_);
    if (closed_) {
      return false;
    }
    wasEmpty = queue_.empty();
    queue_.push_back(std::move(fn));
    pending_.store(true, std::memory_order_release);
  }
  // The loop reads the eventfd before it takes the queue, so a post that finds the queue empty
  // either lands in a take that follows its own write, or its write wakes the next wait.
  if (wasEmpty) {
    Wake();
  }
  return true;
}

void Inbox::Wake() {
  const uint64_t one = 1;
  // write fails only with EAGAIN, when the counter is at its maximum: the loop wakes anyway.
  [[maybe_unused]] const ssize_t n = ::write(eventFd_.Get(), &one, sizeof one);
}

std::deque<Callback> Inbox::Take() {
  uint64_t count = 0;
  // EAGAIN: the wake-up was taken with an earlier queue already.
  [[maybe_unused]] const ssize_t n = ::read(eventFd_.Get(), &count, sizeof count);
  std::deque<Callback> taken;
  sync::MutexLock lock(mu_);
  taken.swap(queue_);
  pending_.store(false, std::memory_order_relaxed);
  return taken;
}

void Inbox::Close() {
  std::deque<Callback> dropped;
  sync::MutexLock lock(mu_);
  closed_ = true;
  dropped.swap(queue_);
  lock.Unlock();  // the callbacks are destroyed outside the lock
}

}  // namespace internal

Result<std::unique_ptr<Loop>> Loop::Create(LoopOptions options) {
  auto epoll = made(::epoll_create1(EPOLL_CLOEXEC), "epoll_create1");
  if (!epoll) {
    return Fail(epoll.error());
  }
  auto wake = made(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC), "eventfd");
  if (!wake) {
    return Fail(wake.error());
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeKey;
  if (::epoll_ctl(epoll->Get(), EPOLL_CTL_ADD, wake->Get(), &ev) != 0) {
    return Fail(fmt::format("event loop: epoll_ctl: {}", fd::ErrnoText(errno)));
  }
  auto inbox = std::make_shared<internal::Inbox>(std::move(*wake));
  return std::make_unique<Loop>(Key{}, std::move(*epoll), std::move(inbox), std::move(options));
}

Loop::Loop(Key, fd::UniqueFd epoll, std::shared_ptr<internal::Inbox> inbox, LoopOptions options)
    : epoll_(std::move(epoll)), inbox_(std::move(inbox)), options_(std::move(options)) {}

Loop::~Loop() {
  inbox_->Close();
  // Destroying a frame destroys what it awaits; their destructors withdraw their timers and
  // watches from this loop, which is still whole here.
  while (roots_.Linked()) {
    static_cast<internal::RootLink*>(roots_.Next())->frame.destroy();
  }
  // A watch that outlives the loop has no loop to withdraw from: its epoll instance goes here.
  while (fdWatches_.Linked()) {
    auto* watch = static_cast<internal::WatchLink*>(fdWatches_.Next());
    watch->loop = nullptr;
    watch->Unlink();
  }
}

void Loop::checkThread() const {
  if (!UsableHere()) {
    throw Panic("event loop used from a thread that does not run it");
  }
}

bool Loop::InLoopThread() const {
  return thread_.load(std::memory_order_relaxed) == std::this_thread::get_id();
}

bool Loop::UsableHere() const {
  const std::thread::id t = thread_.load(std::memory_order_relaxed);
  return t == std::thread::id() || t == std::this_thread::get_id();
}

TimePoint Loop::Now() const {
  return options_.clock != nullptr ? options_.clock->Monotonic() : MonoClock::now();
}

void Loop::Run() {
  const ThreadClaim claim(thread_);
  for (;;) {
    ++passes_;
    runReady();
    if (stop_.exchange(false)) {
      return;
    }
    if (ready_.empty() && !idle_.empty() && !inbox_->Pending()) {
      // Nothing ready and nothing posted: before it would wait, the loop lets go of the
      // frames that waited for this moment, unless a timer fell due meanwhile.
      queueDueTimers();
      if (ready_.empty()) {
        releaseIdle();
      }
      continue;
    }
    if (ready_.empty()) {
      wait(true);
      continue;
    }
    const bool lookDue = MonoClock::now() - lastPoll_ >= kPollEvery;
    // Busy since a wait, rather than not having waited yet.
    const bool busy = lookDue && lastPoll_ != TimePoint{};
    if (inbox_->Pending() || lookDue) {
      wait(false);
    } else {
      queueDueTimers();
    }
    if (busy) {
      // A loop that stays busy lets the frames that wait for it to be idle go on as often as
      // it looks for descriptor events: they wait for the work at hand, not for ever.
      releaseIdle();
    }
  }
}

void Loop::RunUntilIdle() {
  const ThreadClaim claim(thread_);
  do {
    ++passes_;
    runReady();
    wait(false);
  } while (!ready_.empty() || releaseIdle());
}

void Loop::Stop() {
  stop_.store(true);
  if (!InLoopThread()) {
    inbox_->Wake();
  }
}

void Loop::Post(Callback fn) {
  if (InLoopThread()) {
    ready_.push_back(Item{.kind = Item::Kind::kCall, .call = std::move(fn)});
    return;
  }
  inbox_->Post(std::move(fn));
}

void Loop::runReady() {
  // Only what was ready when the pass began; what the items queue now waits for the next pass.
  // An item withdrawn meanwhile stays in place as kNone, so the count holds.
  for (size_t n = ready_.size(); n > 0; --n) {
    Item item = std::move(ready_.front());
    ready_.pop_front();
    runItem(item);
    if (pendingError_) {
      std::rethrow_exception(std::exchange(pendingError_, nullptr));
    }
  }
}

void Loop::runItem(Item& item) {
  switch (item.kind) {
    case Item::Kind::kNone:
      return;
    case Item::Kind::kResume:
      internal::Resume(item.frame);
      return;
    case Item::Kind::kCall:
      item.call();
      return;
    case Item::Kind::kTimer: {
      auto it = timers_.find(item.id);
      if (it == timers_.end()) {
        return;  // cancelled after it fell due
      }
      Callback fn = std::move(it->second);
      timers_.erase(it);
      fn();
      return;
    }
    case Item::Kind::kEvent: {
      auto it = watches_.find(static_cast<int>(item.id & 0xffff'ffffu));
      if (it == watches_.end() || it->second.key != item.id) {
        return;  // unwatched after the wait saw the event
      }
      std::shared_ptr<EventCallback> fn = it->second.fn;
      (*fn)(item.events);
      return;
    }
  }
}

void Loop::wait(bool block) {
  timespec timeout{};  // zero: a look that does not wait
  const timespec* until = &timeout;
  if (block) {
    until = waitSpan(timeout);
  }
  epoll_event events[kMaxEvents];
  ++waits_;
  const int n = epollWait(epoll_.Get(), events, kMaxEvents, until);
  lastPoll_ = MonoClock::now();
  if (n < 0) {
    if (errno == EINTR) {
      return;
    }
    crash("epoll_wait");
  }
  for (int i = 0; i < n; ++i) {
    const uint64_t key = events[i].data.u64;
    if (key == kWakeKey) {
      for (Callback& fn : inbox_->Take()) {
        ready_.push_back(Item{.kind = Item::Kind::kCall, .call = std::move(fn)});
      }
    } else {
      ready_.push_back(Item{.kind = Item::Kind::kEvent, .id = key, .events = events[i].events});
    }
  }
  queueDueTimers();
}

void Loop::queueDueTimers() {
  if (heap_.empty()) {
    return;
  }
  const TimePoint now = Now();
  while (!heap_.empty() && heap_.front().deadline <= now) {
    const TimerId id = heap_.front().id;
    std::pop_heap(heap_.begin(), heap_.end(), Later{});
    heap_.pop_back();
    if (timers_.contains(id)) {
      ready_.push_back(Item{.kind = Item::Kind::kTimer, .id = id});
    }
  }
}

const timespec* Loop::waitSpan(timespec& span) {
  while (!heap_.empty() && !timers_.contains(heap_.front().id)) {
    std::pop_heap(heap_.begin(), heap_.end(), Later{});
    heap_.pop_back();
  }
  if (heap_.empty()) {
    return nullptr;
  }
  const TimePoint now = Now();
  const TimePoint deadline = heap_.front().deadline;
  if (deadline <= now) {
    return &span;  // zero
  }
  if (options_.clock != nullptr) {
    return nullptr;  // the clock's time passes only when a test moves it, and posts
  }
  const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now).count();
  span.tv_sec = static_cast<time_t>(left / 1'000'000'000);
  span.tv_nsec = static_cast<long>(left % 1'000'000'000);
  return &span;
}

TimerId Loop::At(TimePoint deadline, Callback fn) {
  checkThread();
  const TimerId id = nextTimer_++;
  timers_.emplace(id, std::move(fn));
  heap_.push_back(TimerEntry{deadline, id});
  std::push_heap(heap_.begin(), heap_.end(), Later{});
  compactTimers();
  return id;
}

TimerId Loop::After(std::chrono::nanoseconds delay, Callback fn) {
  return At(Now() + delay, std::move(fn));
}

void Loop::Cancel(TimerId id) {
  checkThread();
  timers_.erase(id);
}

void Loop::compactTimers() {
  // Waits that end before their deadline (a descriptor that became ready) leave their timers
  // cancelled in the heap; a busy loop with long deadlines would pile them up.
  if (heap_.size() < kCompactTimersFrom || heap_.size() < 2 * timers_.size()) {
    return;
  }
  std::erase_if(heap_, [this](const TimerEntry& e) { return !timers_.contains(e.id); });
  std::make_heap(heap_.begin(), heap_.end(), Later{});
}

Result<void> Loop::Watch(int fd, uint32_t events, EventCallback fn) {
  checkThread();
  if (watches_.contains(fd)) {
    throw Panic(fmt::format("event loop: descriptor {} is watched already", fd));
  }
  const uint32_t generation = nextWatchGeneration_++;
  if (nextWatchGeneration_ == 0) {
    nextWatchGeneration_ = 1;
  }
  const uint64_t key = (uint64_t{generation} << 32) | static_cast<uint32_t>(fd);
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = key;
  ++watchChanges_;
  if (::epoll_ctl(epoll_.Get(), EPOLL_CTL_ADD, fd, &ev) != 0) {
    return Fail(fmt::format("watch descriptor {}: {}", fd, fd::ErrnoText(errno)));
  }
  watches_.emplace(fd, Watcher{key, events, std::make_shared<EventCallback>(std::move(fn))});
  return {};
}

Result<void> Loop::Modify(int fd, uint32_t events) {
  checkThread();
  auto it = watches_.find(fd);
  if (it == watches_.end()) {
    throw Panic(fmt::format("event loop: descriptor {} is not watched", fd));
  }
  if (it->second.events == events) {
    return {};
  }
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = it->second.key;
  ++watchChanges_;
  if (::epoll_ctl(epoll_.Get(), EPOLL_CTL_MOD, fd, &ev) != 0) {
    return Fail(fmt::format("watch descriptor {}: {}", fd, fd::ErrnoText(errno)));
  }
  it->second.events = events;
  return {};
}

void Loop::Unwatch(int fd) {
  checkThread();
  auto it = watches_.find(fd);
  if (it == watches_.end()) {
    return;
  }
  // The callback may be the caller; it lives on in runItem's copy until it returns.
  watches_.erase(it);
  ++watchChanges_;
  // Fails only when the descriptor was closed already, which removed it from epoll.
  ::epoll_ctl(epoll_.Get(), EPOLL_CTL_DEL, fd, nullptr);
}

void Loop::schedule(std::coroutine_handle<> frame) {
  checkThread();
  ready_.push_back(Item{.kind = Item::Kind::kResume, .frame = frame});
}

void Loop::scheduleIdle(std::coroutine_handle<> frame) {
  checkThread();
  idle_.push_back(frame);
}

bool Loop::releaseIdle() {
  if (idle_.empty()) {
    return false;
  }
  for (std::coroutine_handle<> frame : idle_) {
    ready_.push_back(Item{.kind = Item::Kind::kResume, .frame = frame});
  }
  idle_.clear();
  return true;
}

void Loop::unschedule(std::coroutine_handle<> frame) {
  std::erase(idle_, frame);
  for (Item& item : ready_) {
    if (item.kind == Item::Kind::kResume && item.frame == frame) {
      item.kind = Item::Kind::kNone;
    }
  }
}

void Loop::adoptRoot(internal::RootLink& root) {
  checkThread();
  roots_.PushBack(root);
}

void Loop::adoptWatch(internal::WatchLink& watch) {
  checkThread();
  fdWatches_.PushBack(watch);
}

void Loop::taskFailed(std::exception_ptr error) {
  if (!options_.onTaskError) {
    pendingError_ = std::move(error);
    return;
  }
  try {
    options_.onTaskError(std::move(error));
  } catch (...) {
    pendingError_ = std::current_exception();
  }
}

}  // namespace qz::loop
