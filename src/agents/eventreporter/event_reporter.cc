#include "agents/eventreporter/event_reporter.h"

#include <map>
#include <memory>
#include <optional>
#include <thread>

#include "core/panic/panic.h"
#include "log/log.h"

namespace qz::eventreporter {
namespace {

using api_client::Event;

bool sendEventToAPI(const EventClient& client, const Event& e) {
  auto result = client(e);
  if (!result.Ok()) {
    log::Warnln("error sending event to API:", result.Err->Message());
    return false;
  }
  log::Printf("created event {}/{} ({})", e.UUID, e.Start, e.Type);
  return true;
}

struct EventReport {
  std::optional<Event> event;
  clock::TimePoint lastSent{};
};

// The durable task: posts what arrives, keeps what failed (the newest per type) and retries
// it every interval until the input queue is closed.
void scheduleEventDurable(const EventClient& client, chans::Chan<Event>& input,
                          std::chrono::nanoseconds interval, chans::Signal& finished,
                          clock::Clock& clk) {
  std::map<std::string, Event> pending;
  chans::Signal stop;
  auto retries = std::make_shared<chans::Chan<int>>(1);
  std::thread timer([&clk, interval, retries, &stop] {
    clock::TimePoint next =
        clk.Now() + std::chrono::duration_cast<clock::TimePoint::duration>(interval);
    while (clk.SleepUntil(next, &stop)) {
      retries->Offer(0);
      next += std::chrono::duration_cast<clock::TimePoint::duration>(interval);
    }
  });
  for (;;) {
    std::optional<Event> e;
    std::optional<int> retry;
    const int which = chans::Select({input.RecvCase(&e), retries->RecvCase(&retry)});
    if (which == 0) {
      if (!e) {
        break;
      }
      if (!sendEventToAPI(client, *e)) {
        pending[e->Type] = *e;
      }
      continue;
    }
    for (auto it = pending.begin(); it != pending.end();) {
      it = sendEventToAPI(client, it->second) ? pending.erase(it) : std::next(it);
    }
  }
  stop.Close();
  timer.join();
  finished.Close();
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

void ReportEvents(const EventClient& client, chans::Chan<Event>& events,
                  chans::Chan<common::polytick::Tick>& ticks, std::chrono::nanoseconds resendPeriod,
                  chans::Signal* done, clock::Clock& clk) {
  std::map<std::string, EventReport> throttle;
  std::unique_ptr<chans::Chan<Event>> durable;
  std::unique_ptr<chans::Signal> durableFinished;
  std::thread durableTask;
  if (!DurableEventTypes().empty()) {
    durable = std::make_unique<chans::Chan<Event>>(1);
    durableFinished = std::make_unique<chans::Signal>();
    durableTask = std::thread([&] {
      scheduleEventDurable(client, *durable, kDurableRetryInterval, *durableFinished, clk);
    });
  }
  // On every way out: stop the durable task and wait for it, then tell the caller.
  struct Finish {
    chans::Chan<Event>* durable;
    chans::Signal* durableFinished;
    std::thread* durableTask;
    chans::Signal* done;
    ~Finish() {
      if (durable != nullptr) {
        durable->Close();
        durableFinished->Wait();
        durableTask->join();
      }
      if (done != nullptr) {
        done->Close();
      }
    }
  } finish{durable.get(), durableFinished.get(), &durableTask, done};

  auto toDurable = [&](const Event& e) {
    if (!durable) {
      throw Panic("Event registered after ReportEvents");
    }
    durable->Send(e);
  };

  for (;;) {
    std::optional<Event> e;
    std::optional<common::polytick::Tick> t;
    const int which = chans::Select({events.RecvCase(&e), ticks.RecvCase(&t)});
    if (which == 0) {
      if (!e) {
        return;
      }
      if (ThrottleEventTypes().contains(e->Type)) {
        throttle[e->Type].event = std::move(*e);
      } else if (DurableEventTypes().contains(e->Type)) {
        toDurable(*e);
      } else {
        sendEventToAPI(client, *e);
      }
      continue;
    }
    if (!t) {
      return;
    }
    for (auto& [type, report] : throttle) {
      if (report.event && *t - report.lastSent > resendPeriod) {
        if (DurableEventTypes().contains(type)) {
          toDurable(*report.event);
        } else {
          sendEventToAPI(client, *report.event);
        }
        report.lastSent = *t;
      }
      report.event.reset();
    }
  }
}

}  // namespace qz::eventreporter
