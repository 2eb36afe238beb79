#pragma once

// The hand-over library between tasks: bounded first-in-first-out channels of any capacity
// (0 means a send waits until a receiver takes the value), close, blocking send and receive,
// a receive that reports "closed", a non-waiting offer, and a select over several receive
// cases with an optional deadline. Signal is a channel that carries no values and is only
// ever closed.
//
// Every operation is safe from any number of tasks at once. All channels share one lock:
// hand-overs in this agent are few (a handful a second), so one lock keeps select, close and
// the direct hand-over to a waiting receiver simple and obviously correct. A blocked task
// waits on its own condition variable, so a hand-over wakes exactly the task it serves, and
// it is woken only after the lock is released: a task woken under the lock would run only to
// block on it again, which doubles the context switches of every hand-over (the ticker
// hands one tick to each of a dozen tasks in a row).
//
// A waiting task is either a thread, blocked in the calls below, or a coroutine of an event
// loop, suspended in the awaitables of core/loop/chan.h. Both park the same kind of Waiter
// on the channels, so buffering, close and select behave the same for either, and a thread
// and a coroutine may hand values to each other in both directions.
//
// Sending on a closed channel (Send or Offer) is a crash: it throws qz::Panic. A sender that
// may meet a closed channel as a matter of course (a queue closed when its reader goes away)
// uses SendUnlessClosed or TrySend, which report the close instead. Closing twice is
// harmless. A channel must outlive every task blocked on it; share it through a
// shared_ptr when its owner is not obvious.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <initializer_list>
#include <list>
#include <memory>
#include <optional>
#include <utility>

#include "core/panic/panic.h"
#include "core/sync/mutex.h"

namespace qz::chans {

using Deadline = std::chrono::steady_clock::time_point;

namespace internal {

sync::Mutex& globalMutex();

// One blocked Send, Recv or Select. `fired` is the index of the case that completed it, or
// kPending while it waits. Shared, so that the task that completes it can still notify it
// after releasing the lock, when the waiter may already have seen `fired` and left.
struct Waiter {
  static constexpr int kPending = -1;
  static constexpr int kSendClosed = -2;
  // A waiter that gave up before anybody completed it (its deadline passed): set by the
  // waiter itself, under the lock, so that no case completes it afterwards.
  static constexpr int kGaveUp = -3;

  Waiter() = default;
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;
  virtual ~Waiter() = default;

  // Notify tells the waiter that `fired` was set. Called once, on the completing task's
  // thread, after it released the lock.
  virtual void Notify() = 0;

  int fired QZ_GUARDED_BY(globalMutex()) = kPending;
};

// A thread blocked in Lock::Wait.
struct ThreadWaiter final : Waiter {
  void Notify() override { cv.NotifyOne(); }
  sync::CondVar cv;
};

// Marks w completed by case `fired` and queues its notification until the calling task
// releases the global lock (see Lock).
void wakeLocked(const std::shared_ptr<Waiter>& w, int fired) QZ_REQUIRES(globalMutex());

// The global lock, held for the object's life. Notifications queued while it is held go out
// after it is released; Wait releases it while blocked, like a condition variable's wait.
class QZ_SCOPED_CAPABILITY Lock {
 public:
  Lock() QZ_ACQUIRE(globalMutex());
  ~Lock() QZ_RELEASE();
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

  // Waits until w is completed or the deadline (when given) passes; returns w->fired.
  int Wait(ThreadWaiter& w, const std::optional<Deadline>& deadline = std::nullopt)
      QZ_REQUIRES(globalMutex());
};

// A receive case parked on a channel: where to put the value and whom to wake.
struct RecvSlot {
  std::shared_ptr<Waiter> waiter;
  int index;
  void* out;  // std::optional<T>* of the channel's T, or nullptr to drop the value
};

// The type-independent part of a channel. All its state is guarded by globalMutex(), and so
// is every receive case's `out` while the case is parked.
class Core {
 public:
  virtual ~Core() = default;

  // Completes a receive without waiting if a value is buffered, a sender waits, or the
  // channel is closed; `out` gets the value (or nullopt when closed). Returns false when the
  // receive would have to wait.
  virtual bool tryRecvLocked(void* out) QZ_REQUIRES(globalMutex()) = 0;
  // Stores "closed" into a parked receive case's `out`.
  virtual void setClosedLocked(void* out) QZ_REQUIRES(globalMutex()) = 0;

  void parkLocked(RecvSlot slot) QZ_REQUIRES(globalMutex()) { recvq_.push_back(slot); }
  void unparkLocked(const Waiter* w) QZ_REQUIRES(globalMutex()) {
    recvq_.remove_if([w](const RecvSlot& s) { return s.waiter.get() == w; });
  }

 protected:
  // Takes the first parked receiver that has not been completed by another case yet.
  std::optional<RecvSlot> takeReceiverLocked() QZ_REQUIRES(globalMutex()) {
    while (!recvq_.empty()) {
      RecvSlot s = recvq_.front();
      recvq_.pop_front();
      if (s.waiter->fired == Waiter::kPending) {
        return s;
      }
    }
    return std::nullopt;
  }
  static void wake(const std::shared_ptr<Waiter>& w, int fired) QZ_REQUIRES(globalMutex()) {
    wakeLocked(w, fired);
  }
  void closeReceiversLocked() QZ_REQUIRES(globalMutex()) {
    while (auto s = takeReceiverLocked()) {
      setClosedLocked(s->out);
      wake(s->waiter, s->index);
    }
  }

  bool closed_ QZ_GUARDED_BY(globalMutex()) = false;
  std::list<RecvSlot> recvq_ QZ_GUARDED_BY(globalMutex());
};

}  // namespace internal

// One receive case of Select. Made by RecvCase; the channel and the output must outlive the
// Select call.
struct Case {
  internal::Core* core;
  void* out;
};

// Select waits until one of the receive cases can complete, completes it and returns its
// index (cases are tried in the order given). With a deadline it returns -1 once the deadline
// passes first. A case on a closed channel completes at once with nullopt.
int Select(std::initializer_list<Case> cases, std::optional<Deadline> deadline = std::nullopt);

// TrySelect completes the first case that can complete without waiting, or returns -1.
int TrySelect(std::initializer_list<Case> cases);

// Result of a non-waiting receive.
enum class RecvOutcome { kValue, kEmpty, kClosed };

// Result of a send that reports a closed channel instead of crashing.
enum class SendOutcome { kSent, kFull, kClosed };

template <class T>
class Chan : public internal::Core {
 public:
  explicit Chan(size_t capacity) : cap_(capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  size_t Cap() const { return cap_; }

  size_t Len() const {
    internal::Lock lock;
    return buf_.size();
  }

  bool Closed() const {
    internal::Lock lock;
    return closed_;
  }

  // Send waits until the value is buffered or handed to a receiver. Throws qz::Panic when the
  // channel is closed, before or while waiting.
  void Send(T value) {
    if (!SendUnlessClosed(std::move(value))) {
      throw Panic("send on closed channel");
    }
  }

  // SendUnlessClosed is Send for a sender that expects the channel may be closed: it returns
  // false instead of crashing when the channel is closed, before or while waiting, and the
  // value is dropped.
  bool SendUnlessClosed(T value) {
    internal::Lock lock;
    switch (offerLocked(value)) {
      case SendOutcome::kSent:
        return true;
      case SendOutcome::kClosed:
        return false;
      case SendOutcome::kFull:
        break;
    }
    auto w = std::make_shared<internal::ThreadWaiter>();
    SendSlot slot{w, &value};
    parkSenderLocked(&slot);
    return lock.Wait(*w) != internal::Waiter::kSendClosed;
  }

  // Offer hands the value over without waiting: to a waiting receiver, or into free buffer
  // room. Returns false when that is not possible, and the value is dropped; for capacity 0
  // that means no receiver is waiting. Throws qz::Panic when closed.
  bool Offer(T value) {
    const SendOutcome st = TrySend(std::move(value));
    if (st == SendOutcome::kClosed) {
      throw Panic("send on closed channel");
    }
    return st == SendOutcome::kSent;
  }

  // TrySend is Offer for a sender that expects the channel may be closed: kFull when the
  // value could not be handed over without waiting, kClosed (instead of a crash) when the
  // channel is closed. The value is dropped unless it was sent.
  SendOutcome TrySend(T value) {
    internal::Lock lock;
    return offerLocked(value);
  }

  // Recv waits for a value; nullopt once the channel is closed and drained.
  std::optional<T> Recv() {
    std::optional<T> out;
    Select({Case{this, &out}});
    return out;
  }

  // RecvUntil is Recv with a deadline; `timedOut` tells a deadline apart from a close.
  std::optional<T> RecvUntil(Deadline deadline, bool* timedOut) {
    std::optional<T> out;
    *timedOut = Select({Case{this, &out}}, deadline) < 0;
    return out;
  }

  // TryRecv takes a value without waiting.
  RecvOutcome TryRecv(T* value) {
    std::optional<T> out;
    internal::Lock lock;
    if (!tryRecvLocked(&out)) {
      return RecvOutcome::kEmpty;
    }
    if (!out) {
      return RecvOutcome::kClosed;
    }
    *value = std::move(*out);
    return RecvOutcome::kValue;
  }

  // Close marks the channel closed: buffered values can still be received, then receives
  // report closed; waiting senders crash. Returns false when it was already closed.
  bool Close() {
    internal::Lock lock;
    if (closed_) {
      return false;
    }
    closed_ = true;
    closeReceiversLocked();
    for (SendSlot* s : sendq_) {
      wake(s->waiter, internal::Waiter::kSendClosed);
    }
    sendq_.clear();
    return true;
  }

  // A receive case for Select; `out` gets the value, or nullopt when the channel is closed.
  Case RecvCase(std::optional<T>* out) { return Case{this, out}; }

  bool tryRecvLocked(void* out) override QZ_REQUIRES(internal::globalMutex()) {
    auto* dst = static_cast<std::optional<T>*>(out);
    if (!buf_.empty()) {
      put(dst, std::move(buf_.front()));
      buf_.pop_front();
      if (!sendq_.empty()) {
        SendSlot* s = sendq_.front();
        sendq_.pop_front();
        buf_.push_back(std::move(*s->value));
        wake(s->waiter, 0);
      }
      return true;
    }
    if (!sendq_.empty()) {
      SendSlot* s = sendq_.front();
      sendq_.pop_front();
      put(dst, std::move(*s->value));
      wake(s->waiter, 0);
      return true;
    }
    if (closed_) {
      if (dst != nullptr) {
        dst->reset();
      }
      return true;
    }
    return false;
  }

  void setClosedLocked(void* out) override QZ_REQUIRES(internal::globalMutex()) {
    if (out != nullptr) {
      static_cast<std::optional<T>*>(out)->reset();
    }
  }

  // A parked sender: whom to wake (with 0 once the value is taken, kSendClosed on close) and
  // the value, which stays the sender's until a receiver moves it out under the lock.
  struct SendSlot {
    std::shared_ptr<internal::Waiter> waiter;
    T* value;
  };

  // Hands the value to a parked receiver or into free buffer room; moves from it only when
  // the result is kSent.
  SendOutcome offerLocked(T& value) QZ_REQUIRES(internal::globalMutex()) {
    if (closed_) {
      return SendOutcome::kClosed;
    }
    if (auto r = takeReceiverLocked()) {
      put(static_cast<std::optional<T>*>(r->out), std::move(value));
      wake(r->waiter, r->index);
      return SendOutcome::kSent;
    }
    if (buf_.size() < cap_) {
      buf_.push_back(std::move(value));
      return SendOutcome::kSent;
    }
    return SendOutcome::kFull;
  }

  // Parks a sender after offerLocked said kFull; the slot must stay put until it is woken or
  // unparked.
  void parkSenderLocked(SendSlot* slot) QZ_REQUIRES(internal::globalMutex()) {
    sendq_.push_back(slot);
  }
  void unparkSenderLocked(const SendSlot* slot) QZ_REQUIRES(internal::globalMutex()) {
    std::erase(sendq_, slot);
  }

 private:
  static void put(std::optional<T>* dst, T&& value) {
    if (dst != nullptr) {
      dst->emplace(std::move(value));
    }
  }

  const size_t cap_;
  std::deque<T> buf_ QZ_GUARDED_BY(internal::globalMutex());
  std::deque<SendSlot*> sendq_ QZ_GUARDED_BY(internal::globalMutex());
};

// Signal is closed once and never carries a value; waiting on it waits for the close.
class Signal {
 public:
  Signal() = default;
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  // Close closes the signal; returns false when it was already closed.
  bool Close() { return ch_.Close(); }
  bool Closed() const { return ch_.Closed(); }

  // Wait blocks until the signal is closed.
  void Wait() { ch_.Recv(); }
  // WaitUntil returns true when the signal closed before the deadline.
  bool WaitUntil(Deadline deadline) {
    bool timedOut = false;
    ch_.RecvUntil(deadline, &timedOut);
    return !timedOut;
  }

  // A receive case for Select that completes when the signal is closed.
  Case RecvCase() { return Case{&ch_, nullptr}; }

 private:
  struct Nothing {};
  Chan<Nothing> ch_{0};
};

// AtomicBool is a boolean read and written atomically, for process-wide flags.
class AtomicBool {
 public:
  explicit AtomicBool(bool initial = false) : value_(initial) {}
  bool Get() const { return value_.load(); }
  // Set stores v and returns the previous value.
  bool Set(bool v) { return value_.exchange(v); }

 private:
  std::atomic<bool> value_;
};

inline std::shared_ptr<AtomicBool> NewAtomicBool(bool initial) {
  return std::make_shared<AtomicBool>(initial);
}

}  // namespace qz::chans
