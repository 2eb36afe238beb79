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
// waits on its own condition variable, so a hand-over wakes exactly the task it serves.
//
// Sending on a closed channel (Send or Offer) is a crash: it throws qz::Panic. Closing twice
// is harmless. A channel must outlive every task blocked on it; share it through a
// shared_ptr when its owner is not obvious.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <initializer_list>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "core/panic/panic.h"

namespace qz::chans {

using Deadline = std::chrono::steady_clock::time_point;

namespace internal {

std::mutex& globalMutex();

// One blocked Send, Recv or Select. `fired` is the index of the case that completed it, or
// kPending while it waits; written and read under the global lock.
struct Waiter {
  static constexpr int kPending = -1;
  static constexpr int kSendClosed = -2;
  std::condition_variable cv;
  int fired = kPending;
};

// A receive case parked on a channel: where to put the value and whom to wake.
struct RecvSlot {
  Waiter* waiter;
  int index;
  void* out;  // std::optional<T>* of the channel's T, or nullptr to drop the value
};

// The type-independent part of a channel. All members are guarded by globalMutex().
class Core {
 public:
  virtual ~Core() = default;

  // Completes a receive without waiting if a value is buffered, a sender waits, or the
  // channel is closed; `out` gets the value (or nullopt when closed). Returns false when the
  // receive would have to wait.
  virtual bool tryRecvLocked(void* out) = 0;
  // Stores "closed" into a parked receive case's `out`.
  virtual void setClosedLocked(void* out) = 0;

  void parkLocked(RecvSlot slot) { recvq_.push_back(slot); }
  void unparkLocked(const Waiter* w) {
    recvq_.remove_if([w](const RecvSlot& s) { return s.waiter == w; });
  }

 protected:
  // Takes the first parked receiver that has not been completed by another case yet.
  std::optional<RecvSlot> takeReceiverLocked() {
    while (!recvq_.empty()) {
      RecvSlot s = recvq_.front();
      recvq_.pop_front();
      if (s.waiter->fired == Waiter::kPending) {
        return s;
      }
    }
    return std::nullopt;
  }
  static void wake(Waiter* w, int fired) {
    w->fired = fired;
    w->cv.notify_one();
  }
  void closeReceiversLocked() {
    while (auto s = takeReceiverLocked()) {
      setClosedLocked(s->out);
      wake(s->waiter, s->index);
    }
  }

  bool closed_ = false;
  std::list<RecvSlot> recvq_;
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
enum class RecvStatus { kValue, kEmpty, kClosed };

template <class T>
class Chan : public internal::Core {
 public:
  explicit Chan(size_t capacity) : cap_(capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  size_t Cap() const { return cap_; }

  size_t Len() const {
    std::lock_guard<std::mutex> lock(internal::globalMutex());
    return buf_.size();
  }

  bool Closed() const {
    std::lock_guard<std::mutex> lock(internal::globalMutex());
    return closed_;
  }

  // Send waits until the value is buffered or handed to a receiver. Throws qz::Panic when the
  // channel is closed, before or while waiting.
  void Send(T value) {
    std::unique_lock<std::mutex> lock(internal::globalMutex());
    if (offerLocked(value)) {
      return;
    }
    internal::Waiter w;
    SendSlot slot{&w, &value};
    sendq_.push_back(&slot);
    w.cv.wait(lock, [&w] { return w.fired != internal::Waiter::kPending; });
    if (w.fired == internal::Waiter::kSendClosed) {
      throw Panic("send on closed channel");
    }
  }

  // Offer hands the value over without waiting: to a waiting receiver, or into free buffer
  // room. Returns false when that is not possible, and the value is dropped; for capacity 0
  // that means no receiver is waiting. Throws qz::Panic when closed.
  bool Offer(T value) {
    std::lock_guard<std::mutex> lock(internal::globalMutex());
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
  RecvStatus TryRecv(T* value) {
    std::optional<T> out;
    std::lock_guard<std::mutex> lock(internal::globalMutex());
    if (!tryRecvLocked(&out)) {
      return RecvStatus::kEmpty;
    }
    if (!out) {
      return RecvStatus::kClosed;
    }
    *value = std::move(*out);
    return RecvStatus::kValue;
  }

  // Close marks the channel closed: buffered values can still be received, then receives
  // report closed; waiting senders crash. Returns false when it was already closed.
  bool Close() {
    std::lock_guard<std::mutex> lock(internal::globalMutex());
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

  bool tryRecvLocked(void* out) override {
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

  void setClosedLocked(void* out) override {
    if (out != nullptr) {
      static_cast<std::optional<T>*>(out)->reset();
    }
  }

 private:
  struct SendSlot {
    internal::Waiter* waiter;
    T* value;
  };

  static void put(std::optional<T>* dst, T&& value) {
    if (dst != nullptr) {
      dst->emplace(std::move(value));
    }
  }

  bool offerLocked(T& value) {
    if (closed_) {
      throw Panic("send on closed channel");
    }
    if (auto r = takeReceiverLocked()) {
      put(static_cast<std::optional<T>*>(r->out), std::move(value));
      wake(r->waiter, r->index);
      return true;
    }
    if (buf_.size() < cap_) {
      buf_.push_back(std::move(value));
      return true;
    }
    return false;
  }

  const size_t cap_;
  std::deque<T> buf_;            // guarded by the global lock
  std::deque<SendSlot*> sendq_;  // guarded by the global lock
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
