#include "agents/common/polytick/polytick.h"

#include <optional>

#include "agents/common/polytick/cadence.h"
#include "core/loop/chan.h"
#include "core/loop/loop.h"
#include "core/loop/task.h"
#include "core/panic/panic.h"
#include "core/sync/mutex.h"

namespace qz::common::polytick {
namespace {

using std::chrono::nanoseconds;

class TickerImpl;

// A subscriber's state is guarded by its ticker's lock, which it knows as ownerMu_.
class SubscriberImpl : public Subscriber {
 public:
  SubscriberImpl(std::shared_ptr<TickerImpl> owner, sync::Mutex& ownerMu, std::string name,
                 int64_t* dropped)
      : owner_(std::move(owner)), ownerMu_(ownerMu), name_(std::move(name)), dropped_(dropped) {}
  ~SubscriberImpl() override;

  chans::Chan<Tick>& C() override { return ch_; }
  void Nuke() override;
  void Unsubscribe() override;

 private:
  friend class TickerImpl;

  // Closes the queue once.
  void closeLocked() QZ_REQUIRES(ownerMu_) {
    if (!chClosed_) {
      chClosed_ = true;
      ch_.Close();
    }
  }

  chans::Chan<Tick> ch_{1};
  const std::shared_ptr<TickerImpl> owner_;
  sync::Mutex& ownerMu_;
  const std::string name_;
  bool chClosed_ QZ_GUARDED_BY(ownerMu_) = false;
  bool unsubscribed_ QZ_GUARDED_BY(ownerMu_) = false;
  // The drop count of this name, kept by the owner for its whole life.
  int64_t* const dropped_ QZ_PT_GUARDED_BY(ownerMu_);
};

class TickerImpl : public Ticker, public std::enable_shared_from_this<TickerImpl> {
 public:
  TickerImpl(nanoseconds period, nanoseconds phase, clock::Clock& clk)
      : period_(period), phase_(phase), clock_(clk) {}

  ~TickerImpl() override { Stop(); }

  // The cadence is set here, on the caller's thread, so that the alignment of the ticks is
  // that of the instant of New, however late the loop gets to the start task.
  void startOn(loop::Loop& loop) {
    loop.Post([self = shared_from_this(), &loop, c = cadence()] {
      loop::Spawn(loop, run(self, loop, c));
    });
  }

  int64_t Dropped() override {
    sync::MutexLock lock(mu_);
    return dropped_;
  }

  std::map<std::string, int64_t> DroppedDetails() override {
    sync::MutexLock lock(mu_);
    std::map<std::string, int64_t> out;
    for (const auto& [name, sub] : subscribers_) {
      ours(sub);
      out[name] = *sub->dropped_;
    }
    out["ticker"] = dropped_;
    return out;
  }

  std::shared_ptr<Subscriber> Subscribe(const std::string& name) override {
    return subscribe(name, false);
  }
  std::shared_ptr<Subscriber> DrySubscribe(const std::string& name) override {
    return subscribe(name, true);
  }

  chans::Signal& FinishCh() override { return finishCh_; }
  chans::Signal& StopCh() override { return stopCh_; }

  bool IsSubscribed(const std::string& name) override {
    sync::MutexLock lock(mu_);
    return subscribers_.contains(name);
  }

  bool Stopped() override {
    sync::MutexLock lock(mu_);
    return stopChClosed_;
  }

  void Stop() override {
    sync::MutexLock lock(mu_);
    if (stopChClosed_) {
      return;
    }
    stopChClosed_ = true;
    stopCh_.Close();
    maybeFinishLocked();
  }

  void unsubscribe(SubscriberImpl* sub) {
    sync::MutexLock lock(mu_);
    ours(sub);
    if (!sub->unsubscribed_) {
      sub->unsubscribed_ = true;
      subscribers_.erase(sub->name_);
    }
    sub->closeLocked();
    maybeFinishLocked();
  }

  void nuke(SubscriberImpl* sub) {
    sync::MutexLock lock(mu_);
    ours(sub);
    sub->closeLocked();
  }

  // A handle that goes away without Unsubscribe (a task that crashed) must not leave a
  // dangling table entry; its name's drop count stays for the next subscriber of the name.
  void forget(SubscriberImpl* sub) {
    sync::MutexLock lock(mu_);
    auto it = subscribers_.find(sub->name_);
    if (it != subscribers_.end() && it->second == sub) {
      subscribers_.erase(it);
      maybeFinishLocked();
    }
  }

 private:
  std::shared_ptr<Subscriber> subscribe(const std::string& name, bool dry) {
    sync::MutexLock lock(mu_);
    if (auto it = subscribers_.find(name); it != subscribers_.end()) {
      SubscriberImpl* old = it->second;
      ours(old);
      if (!old->chClosed_) {
        old->closeLocked();
        old->unsubscribed_ = true;
      }
    }
    // The count carries over to every later subscriber of the name, also when the previous
    // one left the table by crashing, so that the running total it reports never falls back.
    int64_t* count = &droppedByName_.try_emplace(name, 0).first->second;
    auto sub = std::make_shared<SubscriberImpl>(shared_from_this(), mu_, name, count);
    ours(sub.get());
    if (stopChClosed_ || dry) {
      sub->closeLocked();
    }
    subscribers_[name] = sub.get();
    return sub;
  }

  // The analysis cannot see that a subscriber's ownerMu_ is this ticker's mu_; this checks
  // it and tells the analysis.
  void ours(const SubscriberImpl* sub) const QZ_REQUIRES(mu_) QZ_ASSERT_CAPABILITY(sub->ownerMu_) {
    if (&sub->ownerMu_ != &mu_) {
      throw Panic("polytick: a subscriber of another ticker");
    }
  }

  void maybeFinishLocked() QZ_REQUIRES(mu_) {
    if (stopChClosed_ && !finishChClosed_ && subscribers_.empty()) {
      finishChClosed_ = true;
      finishCh_.Close();
    }
  }

  // The start task's cadence: aligned to the phase, the first tick one period after. The
  // ticks keep to that alignment on the wall clock; the cadence skips instants that passed
  // and re-aligns after a step of the wall clock, so no wait is much longer than one period.
  Cadence cadence() {
    clock::TimePoint origin = clock_.Now();
    if (phase_.count() >= 0) {
      const int64_t now =
          std::chrono::duration_cast<nanoseconds>(origin.time_since_epoch()).count();
      const int64_t period = period_.count();
      const int64_t phase = phase_.count();
      const int64_t r = now % period;
      if (r != phase) {
        origin += nanoseconds(r < phase ? phase - r : phase + period - r);
      }
    }
    return Cadence(clock_, period_, origin + period_);
  }

  // The start task: distributes ticks until stopped, waiting on the loop's timer. It holds
  // the ticker until it ends, which Stop brings about from any thread.
  static loop::Task<void> run(std::shared_ptr<TickerImpl> self, loop::Loop& loop, Cadence c) {
    for (;;) {
      const loop::TimePoint due = loop.Now() + c.Span();
      if (co_await loop::SelectUntil(loop, due, self->stopCh_.RecvCase()) == 0) {
        break;
      }
      self->distribute(c.Arrived());
    }
    self->closeAll();
  }

  void closeAll() {
    sync::MutexLock lock(mu_);
    for (auto& [name, sub] : subscribers_) {
      ours(sub);
      sub->closeLocked();
    }
  }

  void distribute(Tick t) {
    sync::MutexLock lock(mu_);
    if (stopChClosed_) {
      return;
    }
    for (auto& [name, sub] : subscribers_) {
      ours(sub);
      if (sub->chClosed_) {
        continue;
      }
      if (!sub->ch_.Offer(t)) {
        ++*sub->dropped_;
        ++dropped_;
      }
    }
  }

  const nanoseconds period_;
  const nanoseconds phase_;
  clock::Clock& clock_;

  sync::Mutex mu_;
  std::map<std::string, SubscriberImpl*> subscribers_ QZ_GUARDED_BY(mu_);
  // Drop counts by name for the ticker's whole life; entries are never removed, so the
  // subscribers' pointers into it stay valid.
  std::map<std::string, int64_t> droppedByName_ QZ_GUARDED_BY(mu_);
  chans::Signal stopCh_;
  chans::Signal finishCh_;
  bool stopChClosed_ QZ_GUARDED_BY(mu_) = false;
  bool finishChClosed_ QZ_GUARDED_BY(mu_) = false;
  int64_t dropped_ QZ_GUARDED_BY(mu_) = 0;
};

SubscriberImpl::~SubscriberImpl() { owner_->forget(this); }
void SubscriberImpl::Nuke() { owner_->nuke(this); }
void SubscriberImpl::Unsubscribe() { owner_->unsubscribe(this); }

}  // namespace

std::shared_ptr<Ticker> New(loop::Loop& loop, nanoseconds period, nanoseconds phase,
                            clock::Clock& clk) {
  auto t = std::make_shared<TickerImpl>(period, phase, clk);
  t->startOn(loop);
  return t;
}

}  // namespace qz::common::polytick
