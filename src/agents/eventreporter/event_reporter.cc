#include "agents/eventreporter/event_reporter.h"

#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "core/clock/clock.h"
#include "core/loop/chan.h"
#include "core/panic/panic.h"
#include "log/log.h"

namespace qz::eventreporter {
namespace {

using api_client::Event;

// One post to the events resource at a time: the reporter and its durable task take turns
// through a channel that holds its one token while no post is under way.
class PostTurn {
 public:
  PostTurn() { token_.Offer(0); }
  loop::Task<void> Take(loop::Loop& loop) { co_await loop::Recv(loop, token_); }
  void Give() { token_.Offer(0); }

 private:
  chans::Chan<int> token_{1};
};

// Gives back the turn it holds on every way out of the post, a frame destroyed included.
struct TurnHeld {
  PostTurn* turn = nullptr;
  ~TurnHeld() {
    if (turn != nullptr) {
      turn->Give();
    }
  }
};

// Posts one event on a pool thread and logs the outcome; with a turn given, only while holding
// it. The call owns its copies of the client and the event: it may outlive the awaiting frames.
loop::Task<bool> sendEventToAPI(loop::Loop& loop, loop::BlockingPool& pool,
                                const EventClient& client, const Event& e, PostTurn* turn) {
  TurnHeld held;
  if (turn != nullptr) {
    co_await turn->Take(loop);
    held.turn = turn;
  }
  const api_client::ApiResult<void> result = co_await loop::RunBlocking(
      loop, pool, [](const EventClient& c, const Event& ev) { return c(ev); }, client, e);
  if (!result.Ok()) {
    log::Warnln("error sending event to API:", result.Err->Message());
    co_return false;
  }
  log::Printf("created event {}/{} ({})", e.UUID, e.Start, e.Type);
  co_return true;
}

// What the reporter and its durable task share. Shared, so that neither frame points into
// the other's: the durable task is spawned on the loop, and the loop may destroy the two
// frames in either order when it goes.
struct Durable {
  chans::Chan<Event> input{1};
  chans::Signal finished;
  // The exception that ended the durable task, if any; written before `finished` closes.
  std::exception_ptr failure;
  // Both tasks post events: they take turns, so that one request to the events resource at
  // most is under way (an unanswering API holds each for its whole time-out).
  PostTurn turn;
};

// Offers a value to `retries` every interval from its making until it is destroyed, on the
// loop's timers; an offer that finds the last one still waiting is dropped. For the loop's
// thread only; it must be destroyed there (or while no thread runs the loop).
class RetryTimer {
 public:
  RetryTimer(loop::Loop& loop, std::chrono::nanoseconds interval, chans::Chan<int>& retries)
      : loop_(loop),
        interval_(interval),
        retries_(retries),
        next_(loop::MonoClock::now() + interval) {
    arm();
  }
  ~RetryTimer() { loop_.Cancel(id_); }
  RetryTimer(const RetryTimer&) = delete;
  RetryTimer& operator=(const RetryTimer&) = delete;

 private:
  // The deadlines stay on the schedule set at the start: a late loop catches up at once, and
  // the offers it makes meanwhile find the channel full.
  void arm() {
    id_ = loop_.At(next_, [this] {
      retries_.Offer(0);
      next_ += interval_;
      arm();
    });
  }

  loop::Loop& loop_;
  const std::chrono::nanoseconds interval_;
  chans::Chan<int>& retries_;
  loop::TimePoint next_;
  loop::TimerId id_ = 0;
};

// Posts what arrives, keeps what failed (the newest per type) and retries it on each retry
// until the input queue is closed.
loop::Task<void> retryUntilClosed(loop::Loop& loop, loop::BlockingPool& pool,
                                  const EventClient& client, chans::Chan<Event>& input,
                                  PostTurn& turn, DurableRetries pacing) {
  std::map<std::string, Event> pending;
  chans::Chan<int> timed(1);
  std::optional<RetryTimer> timer;
  chans::Chan<int>* retries = pacing.trigger;
  if (retries == nullptr) {
    retries = &timed;
    timer.emplace(loop, pacing.interval, timed);
  }
  for (;;) {
    std::optional<Event> e;
    std::optional<int> retry;
    const int which = co_await loop::Select(loop, input.RecvCase(&e), retries->RecvCase(&retry));
    if (which == 0) {
      if (!e) {
        break;
      }
      if (!co_await sendEventToAPI(loop, pool, client, *e, &turn)) {
        pending[e->Type] = *e;
      }
      continue;
    }
    for (auto it = pending.begin(); it != pending.end();) {
      if (co_await sendEventToAPI(loop, pool, client, it->second, &turn)) {
        it = pending.erase(it);
      } else {
        ++it;
      }
    }
  }
}

// The durable task, spawned on the loop: closes `finished` however it ends.
loop::Task<void> scheduleEventDurable(loop::Loop& loop, loop::BlockingPool& pool,
                                      EventClient client, std::shared_ptr<Durable> durable,
                                      DurableRetries pacing) {
  try {
    co_await retryUntilClosed(loop, pool, client, durable->input, durable->turn, pacing);
  } catch (...) {
    durable->failure = std::current_exception();
  }
  durable->finished.Close();
}

loop::Task<void> toDurable(loop::Loop& loop, Durable* durable, const Event& e) {
  if (durable == nullptr) {
    throw Panic("Event registered after ReportEvents");
  }
  co_await loop::Send(loop, durable->input, e);
}

struct EventReport {
  std::optional<Event> event;
  clock::TimePoint lastSent{};
};

// The tick stamps are wall-clock times. When the clock has gone back since the tick before,
// every last post moves back with it: a resend period counts the time that passed, so a step
// back does not hold a throttled type back for as long as the clock went back.
void followStepBack(std::map<std::string, EventReport>& throttle,
                    std::optional<common::polytick::Tick>& lastTick, common::polytick::Tick t) {
  if (lastTick && t < *lastTick) {
    const auto back = *lastTick - t;
    for (auto& [type, report] : throttle) {
      report.lastSent -= back;
    }
  }
  lastTick = t;
}

// The reporter's own loop, until the event queue or the tick source is closed.
loop::Task<void> reportUntilClosed(loop::Loop& loop, loop::BlockingPool& pool,
                                   const EventClient& client, chans::Chan<Event>& events,
                                   chans::Chan<common::polytick::Tick>& ticks,
                                   std::chrono::nanoseconds resendPeriod, Durable* durable) {
  std::map<std::string, EventReport> throttle;
  std::optional<common::polytick::Tick> lastTick;
  for (;;) {
    std::optional<Event> e;
    std::optional<common::polytick::Tick> t;
    const int which = co_await loop::Select(loop, events.RecvCase(&e), ticks.RecvCase(&t));
    if (which == 0) {
      if (!e) {
        co_return;
      }
      if (ThrottleEventTypes().contains(e->Type)) {
        throttle[e->Type].event = std::move(*e);
      } else if (DurableEventTypes().contains(e->Type)) {
        co_await toDurable(loop, durable, *e);
      } else {
        co_await sendEventToAPI(loop, pool, client, *e,
                                durable != nullptr ? &durable->turn : nullptr);
      }
      continue;
    }
    if (!t) {
      co_return;
    }
    followStepBack(throttle, lastTick, *t);
    for (auto& [type, report] : throttle) {
      if (report.event && *t - report.lastSent > resendPeriod) {
        if (DurableEventTypes().contains(type)) {
          co_await toDurable(loop, durable, *report.event);
        } else {
          co_await sendEventToAPI(loop, pool, client, *report.event,
                                  durable != nullptr ? &durable->turn : nullptr);
        }
        report.lastSent = *t;
      }
      report.event.reset();
    }
  }
}

}  // namespace

std::set<std::string>& ThrottleEventTypes() {
  static std::set<std::string> types;
  return types;
}

std::set<std::string>& DurableEventTypes() {
  static std::set<std::string> types;
  return types;
}

bool SendEvent(chans::Chan<Event>* events, Event event) {
  if (events == nullptr) {
    return false;
  }
  if (!events->Offer(std::move(event))) {
    log::Debugln("Unable to send event - events channel full.");
    return false;
  }
  return true;
}

loop::Task<void> ReportEvents(loop::Loop& loop, loop::BlockingPool& pool, const EventClient& client,
                              chans::Chan<Event>& events,
                              chans::Chan<common::polytick::Tick>& ticks,
                              std::chrono::nanoseconds resendPeriod, chans::Signal* done,
                              DurableRetries retries) {
  std::shared_ptr<Durable> durable;
  if (!DurableEventTypes().empty()) {
    durable = std::make_shared<Durable>();
    loop::Spawn(loop, scheduleEventDurable(loop, pool, client, durable, retries));
  }
  // A reporter destroyed where it waits (its loop going away) still lets its durable task end.
  struct CloseInput {
    Durable* durable;
    ~CloseInput() {
      if (durable != nullptr) {
        durable->input.Close();
      }
    }
  } closeInput{durable.get()};

  std::exception_ptr failure;
  try {
    co_await reportUntilClosed(loop, pool, client, events, ticks, resendPeriod, durable.get());
  } catch (...) {
    failure = std::current_exception();
  }
  // On every way out: stop the durable task and wait for it, then tell the caller. A crash of
  // the durable task is the reporter's, once it is over.
  if (durable) {
    durable->input.Close();
    co_await loop::Closed(loop, durable->finished);
    if (!failure) {
      failure = durable->failure;
    }
  }
  if (done != nullptr) {
    done->Close();
  }
  if (failure) {
    std::rethrow_exception(failure);
  }
}

}  // namespace qz::eventreporter
