#include "agents/signals/signals.h"

#include <cstdlib>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "core/chans/chans.h"
#include "core/signals/signals.h"
#include "log/log.h"

namespace qz::agents::signals {
namespace {

// What the event's call and the procedure report when they are done.
enum class Report { kEventSent, kClean, kDirty, kPanic };

// The procedure's task; it owns the procedure, whose coroutine may refer to what the
// procedure captured.
loop::Task<void> runProcedure(ShutdownProc proc, std::string signal,
                              std::shared_ptr<ProgressSlot> progress,
                              std::shared_ptr<chans::Chan<Report>> reports) {
  Report r = Report::kPanic;
  try {
    r = co_await proc(std::move(signal), std::move(progress)) ? Report::kClean : Report::kDirty;
  } catch (...) {
    r = Report::kPanic;
  }
  // Room for both reports: never waits.
  reports->Send(r);
}

}  // namespace

std::string Terminate(const Handler& handler, const std::string& signal) {
  const auto deadline = std::chrono::steady_clock::now() + handler.deadline;
  // The event's call and the procedure outlive this function when the deadline passes first,
  // so what they share with it is owned jointly.
  auto reports = std::make_shared<chans::Chan<Report>>(2);
  auto progress = std::make_shared<ProgressSlot>();

  if (handler.sendShutdownEvent) {
    handler.lane->Submit(
        [reports, send = handler.sendShutdownEvent,
         message = fmt::format("{} stopped: signal received ({})", handler.name, signal)] {
          try {
            send(message);
          } catch (...) {
            // A failed announcement still counts as finished.
          }
          reports->Send(Report::kEventSent);
        });
  } else {
    reports->Send(Report::kEventSent);
  }

  int waiting = 1;
  if (handler.shutdown) {
    ++waiting;
    handler.loop->Post([loop = handler.loop, reports, progress, proc = handler.shutdown, signal] {
      loop::Spawn(*loop, runProcedure(proc, signal, progress, reports));
    });
  }

  std::string eventText = "[event:timeout]";
  std::string extraText;
  bool procReported = !handler.shutdown;
  while (waiting > 0) {
    bool timedOut = false;
    auto r = reports->RecvUntil(deadline, &timedOut);
    if (timedOut || !r) {
      if (!procReported) {
        extraText = "[extra:timeout:" + progress->Text() + "]";
      }
      break;
    }
    --waiting;
    switch (*r) {
      case Report::kEventSent:
        eventText = "[event:sent]";
        break;
      case Report::kClean:
        extraText = "[extra:clean]";
        procReported = true;
        break;
      case Report::kDirty:
        extraText = "[extra:dirty]";
        procReported = true;
        break;
      case Report::kPanic:
        extraText = "[extra:panic]";
        procReported = true;
        break;
    }
  }
  const std::string line = fmt::format("{} version {} exiting on {} {} {}", handler.name,
                                       handler.version, signal, eventText, extraText);
  log::Println(line);
  if (handler.exit) {
    handler.exit(0);
  }
  return line;
}

namespace {

// What HandleStandardSignals hands to ServeTermination. Never destroyed: a fatal start-up
// condition may end the process on another thread while the main thread waits here.
struct Taken {
  Handler handler;
  std::shared_ptr<chans::Chan<int>> requests;
};
chans::Chan<Taken>& handOver() {
  static auto* ch = new chans::Chan<Taken>(1);
  return *ch;
}

}  // namespace

void HandleStandardSignals(Handler handler) {
  if (!handler.exit) {
    handler.exit = [](int status) { std::_Exit(status); };
  }
  // Taken over here rather than by the main thread, so that a request that comes right after
  // this call already takes the graceful way.
  handOver().Offer(Taken{std::move(handler), qz::signals::TakeStandardSignals()});
}

void ServeTermination() {
  const std::optional<Taken> taken = handOver().Recv();
  // The first request ends the process; later ones wait in the queue or are dropped.
  const std::optional<int> sig = taken->requests->Recv();
  Terminate(taken->handler, qz::signals::SignalText(*sig));
  for (;;) {
    std::this_thread::sleep_for(std::chrono::hours(1));
  }
}

}  // namespace qz::agents::signals
