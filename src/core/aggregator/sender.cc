#include "core/aggregator/sender.h"

#include <cstdlib>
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

// Creates the client, closes it on every way out and then reports on the exit queue.
class ClientScope {
 public:
  ClientScope(std::string_view address, const Logger& logger, chans::Chan<int>* exitCh)
      : exitCh_(exitCh) {
    auto client = NewClient("auto", address);
    if (!client) {
      if (logger) {
        logger(
            fmt::format("unable to create client for {} : {}", address, client.error().Message()));
        std::_Exit(1);
      }
      throw Panic("unable to create client");
    }
    client_ = std::move(*client);
  }
  ~ClientScope() {
    if (client_) {
      client_->Close();
    }
    if (exitCh_ != nullptr) {
      try {
        exitCh_->Send(1);
      } catch (const Panic&) {
        // Nobody waits for the report any more.
      }
    }
  }
  ClientScope(const ClientScope&) = delete;
  ClientScope& operator=(const ClientScope&) = delete;

  Client& client() { return *client_; }

 private:
  chans::Chan<int>* exitCh_;
  std::unique_ptr<Client> client_;
};

}  // namespace

void SendToAggregator(chans::Chan<telemetry::Sample>& samples, chans::Chan<int>* exitCh,
                      std::string_view address, const Logger& logger, clock::Clock& clk) {
  ClientScope scope(address, logger, exitCh);
  Client& client = scope.client();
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
    for (const telemetry::Observation& obs : sample->GetObservations()) {
      AppendTextLine(datagram, obs);
      if (datagram.size() < kMaxDatagramBytes) {
        datagram.push_back('\n');
      } else {
        (void)client.Write(datagram);
        datagram.clear();
      }
    }
    if (!datagram.empty()) {
      auto written = client.Write(datagram);
      if (!written && logger && limit.due()) {
        logger(fmt::format("error sending message to aggregator: {}", written.error().Message()));
      }
    }
  }
}

void SendGobsToAggregator(chans::Chan<telemetry::Sample>& samples, chans::Chan<int>* exitCh,
                          std::string_view address, const Logger& logger, clock::Clock& clk) {
  ClientScope scope(address, logger, exitCh);
  Client& client = scope.client();
  const size_t capacity = client.IsPacketOriented() ? kMaxDatagramBytes : kMaxStreamPacketBytes;
  MessageLimit limit(clk);
  std::string packet;
  packet.reserve(capacity);
  while (auto sample = samples.Recv()) {
    auto remaining = sample->Points.cbegin();
    while (remaining != sample->Points.cend()) {
      const size_t encoded = EncodeSampleBinbuf(*sample, remaining, packet, capacity);
      if (encoded == 0) {
        if (logger && limit.due()) {
          logger("encodeObservationsBinbuf returned 0");
        }
        break;
      }
      auto written = client.Write(packet);
      std::advance(remaining, static_cast<std::ptrdiff_t>(encoded));
      const size_t sent = written ? *written : 0;
      if (!written || sent < packet.size()) {
        if (logger && limit.due()) {
          logger(fmt::format("error sending gob ({} obs {} bytes) to aggregator: sent {} bytes- {}",
                             encoded, packet.size(), sent,
                             written ? std::string("<nil>") : written.error().Message()));
        }
        client.Reset();
      }
    }
  }
}

}  // namespace qz::aggregator
