#include "core/aggregator/sender.h"

#include <exception>
#include <functional>
#include <string>

#include <fmt/format.h>

#include "core/aggregator/client.h"
#include "core/aggregator/encoding.h"
#include "core/panic/panic.h"

namespace qz::aggregator {
namespace {

// A sender logs at most this often.
constexpr auto kMessageInterval = std::chrono::seconds(60);

// One message limit per sender run; the first message of the run always passes.
class MessageLimit {
 public:
  explicit MessageLimit(clock::Clock& clk) : clock_(clk) {}
  bool due() {
    const clock::TimePoint now = clock_.Now();
    if (logged_ && now - last_ <= kMessageInterval) {
      return false;
    }
    logged_ = true;
    last_ = now;
    return true;
  }

 private:
  clock::Clock& clock_;
  bool logged_ = false;
  clock::TimePoint last_{};
};

// The text sender's loop: one line per observation, datagrams closed at 508 bytes.
void sendText(chans::Chan<telemetry::Sample>& samples, Client& client, const Logger& logger,
              clock::Clock& clk, const SampleObserver& observe) {
  if (!client.IsPacketOriented()) {
    throw Panic("plain over unix socket not yet supported");
  }
  MessageLimit limit(clk);
  std::string datagram;
  datagram.reserve(2 * kMaxDatagramBytes);
  while (auto sample = samples.Recv()) {
    if (sample->GetNumMetrics() == 0) {
      continue;
    }
    datagram.clear();
    bool delivered = true;
    // The lines of the sample's observations, in the order GetObservations gives them.
    for (const telemetry::Point& point : sample->Points) {
      AppendTextLine(datagram, sample->Host, point);
      if (datagram.size() < kMaxDatagramBytes) {
        datagram.push_back('\n');
      } else {
        delivered = client.Write(datagram).has_value() && delivered;
        datagram.clear();
      }
    }
    if (!datagram.empty()) {
      auto written = client.Write(datagram);
      delivered = written.has_value() && delivered;
      if (!written && logger && limit.due()) {
        logger(fmt::format("error sending message to aggregator: {}", written.error().Message()));
      }
    }
    if (observe) {
      observe(*sample, delivered);
    }
  }
}

// The binary sender's loop: packets of at most 508 bytes (datagrams) or 65270 (stream).
void sendBinary(chans::Chan<telemetry::Sample>& samples, Client& client, const Logger& logger,
                clock::Clock& clk, const SampleObserver& observe) {
  const size_t capacity = client.IsPacketOriented() ? kMaxDatagramBytes : kMaxStreamPacketBytes;
  MessageLimit limit(clk);
  std::string packet;
  packet.reserve(capacity);
  while (auto sample = samples.Recv()) {
    bool delivered = true;
    auto remaining = sample->Points.begin();
    while (remaining != sample->Points.end()) {
      const size_t encoded = EncodeSampleBinbuf(*sample, remaining, packet, capacity);
      if (encoded == 0) {
        delivered = false;
        if (logger && limit.due()) {
          logger("encodeObservationsBinbuf returned 0");
        }
        break;
      }
      auto written = client.Write(packet);
      std::advance(remaining, static_cast<std::ptrdiff_t>(encoded));
      const size_t sent = written ? *written : 0;
      if (!written || sent < packet.size()) {
        delivered = false;
        if (logger && limit.due()) {
          logger(fmt::format("error sending gob ({} obs {} bytes) to aggregator: sent {} bytes- {}",
                             encoded, packet.size(), sent,
                             written ? std::string("<nil>") : written.error().Message()));
        }
        client.Reset();
      }
    }
    if (observe) {
      observe(*sample, delivered);
    }
  }
}

// Runs one sender loop over a fresh client. On every way out (a closed samples queue, a
// client that cannot be created, a crash of the loop) the client, if any, is closed first and
// then 1 is put on the exit queue, so that whoever waits for the sender learns it is done. A
// crash is passed on after that; a client that cannot be created is returned as its error
// (and told to the logger, when there is one).
Result<void> runSender(chans::Chan<int>* exitCh, std::string_view address, const Logger& logger,
                       const std::function<void(Client&)>& loop) {
  const auto putExitToken = [exitCh] {
    if (exitCh != nullptr) {
      exitCh->Send(1);
    }
  };
  auto client = NewClient("auto", address);
  if (!client) {
    if (logger) {
      logger(fmt::format("unable to create client for {} : {}", address, client.error().Message()));
    }
    putExitToken();
    return std::unexpected(client.error());
  }
  std::exception_ptr crash;
  try {
    loop(**client);
  } catch (...) {
    crash = std::current_exception();
  }
  (*client)->Close();
  putExitToken();
  if (crash) {
    std::rethrow_exception(crash);
  }
  return {};
}

}  // namespace

Result<void> SendToAggregator(chans::Chan<telemetry::Sample>& samples, chans::Chan<int>* exitCh,
                              std::string_view address, const Logger& logger, clock::Clock& clk,
                              const SampleObserver& observe) {
  return runSender(exitCh, address, logger,
                   [&](Client& client) { sendText(samples, client, logger, clk, observe); });
}

Result<void> SendGobsToAggregator(chans::Chan<telemetry::Sample>& samples, chans::Chan<int>* exitCh,
                                  std::string_view address, const Logger& logger, clock::Clock& clk,
                                  const SampleObserver& observe) {
  return runSender(exitCh, address, logger,
                   [&](Client& client) { sendBinary(samples, client, logger, clk, observe); });
}

}  // namespace qz::aggregator
