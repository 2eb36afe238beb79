#include "core/aggregator/sender.h"

#include <exception>
#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/aggregator/client.h"
#include "core/aggregator/encoding.h"
#include "core/loop/chan.h"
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

// Writes one packet through the client. A packet-oriented client writes on the loop's thread:
// a datagram to a local address does not wait in practice (the kernel queues it for the
// receiving socket, or drops it, and returns). A stream client may wait for its peer to
// read, and its first write after a Reset connects again, which waits out a full backlog: its
// writes run on the pool, one packet per call, so that the loop's other tasks go on meanwhile.
// The client and the bytes live in the sender's frame, which awaits the call.
loop::Task<Result<size_t>> writePacket(loop::Loop& loop, loop::BlockingPool& pool, Client& client,
                                       std::string_view packet) {
  if (client.IsPacketOriented()) {
    co_return client.Write(packet);
  }
  co_return co_await loop::RunBlocking(loop, pool,
                                       [&client, packet] { return client.Write(packet); });
}

// The text sender's loop: one line per observation, datagrams closed at 508 bytes.
loop::Task<void> sendText(loop::Loop& loop, loop::BlockingPool& pool,
                          chans::Chan<telemetry::Sample>& samples, Client& client,
                          const Logger& logger, clock::Clock& clk, const SampleObserver& observe) {
  if (!client.IsPacketOriented()) {
    throw Panic("plain over unix socket not yet supported");
  }
  MessageLimit limit(clk);
  std::string datagram;
  datagram.reserve(2 * kMaxDatagramBytes);
  while (auto sample = co_await loop::Recv(loop, samples)) {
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
        const Result<size_t> written = co_await writePacket(loop, pool, client, datagram);
        delivered = written.has_value() && delivered;
        datagram.clear();
      }
    }
    if (!datagram.empty()) {
      const Result<size_t> written = co_await writePacket(loop, pool, client, datagram);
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
loop::Task<void> sendBinary(loop::Loop& loop, loop::BlockingPool& pool,
                            chans::Chan<telemetry::Sample>& samples, Client& client,
                            const Logger& logger, clock::Clock& clk,
                            const SampleObserver& observe) {
  const size_t capacity = client.IsPacketOriented() ? kMaxDatagramBytes : kMaxStreamPacketBytes;
  MessageLimit limit(clk);
  std::string packet;
  packet.reserve(capacity);
  while (auto sample = co_await loop::Recv(loop, samples)) {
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
      const Result<size_t> written = co_await writePacket(loop, pool, client, packet);
      std::advance(remaining, static_cast<std::ptrdiff_t>(encoded));
      const size_t sent = written ? *written : 0;
      if (!written || sent < packet.size()) {
        delivered = false;
        if (logger && limit.due()) {
          logger(fmt::format("error sending gob ({} obs {} bytes) to aggregator: sent {} bytes- {}",
                             encoded, packet.size(), sent,
                             written ? std::string("<nil>") : written.error().Message()));
        }
        // Only drops the connection (closing a socket does not wait); the next write, on the
        // pool, connects again.
        client.Reset();
      }
    }
    if (observe) {
      observe(*sample, delivered);
    }
  }
}

// Puts the exit token, when there is an exit queue; waits for room when it is full.
loop::Task<void> putExitToken(loop::Loop& loop, chans::Chan<int>* exitCh) {
  if (exitCh != nullptr) {
    co_await loop::Send(loop, *exitCh, 1);
  }
}

// A sender's loop over the client it is given.
using SenderBody = std::function<loop::Task<void>(Client&)>;

// Runs one sender loop over a fresh client. On every way out (a closed samples queue, a
// client that cannot be created, a crash of the loop) the client, if any, is closed first and
// then 1 is put on the exit queue, so that whoever waits for the sender learns it is done. A
// crash is passed on after that; a client that cannot be created is returned as its error
// (and told to the logger, when there is one). The arguments are the caller's frame's, which
// awaits this one.
loop::Task<Result<void>> runSender(loop::Loop& loop, chans::Chan<int>* exitCh,
                                   std::string_view address, const Logger& logger,
                                   const SenderBody& body) {
  auto client = NewClient("auto", address);
  if (!client) {
    if (logger) {
      logger(fmt::format("unable to create client for {} : {}", address, client.error().Message()));
    }
    co_await putExitToken(loop, exitCh);
    co_return std::unexpected(client.error());
  }
  std::exception_ptr crash;
  try {
    co_await body(**client);
  } catch (...) {
    crash = std::current_exception();
  }
  (*client)->Close();
  co_await putExitToken(loop, exitCh);
  if (crash) {
    std::rethrow_exception(crash);
  }
  co_return Result<void>();
}

}  // namespace

loop::Task<Result<void>> SendToAggregator(loop::Loop& loop, loop::BlockingPool& pool,
                                          chans::Chan<telemetry::Sample>& samples,
                                          chans::Chan<int>* exitCh, std::string address,
                                          Logger logger, clock::Clock& clk,
                                          SampleObserver observe) {
  const SenderBody body = [&](Client& client) {
    return sendText(loop, pool, samples, client, logger, clk, observe);
  };
  co_return co_await runSender(loop, exitCh, address, logger, body);
}

loop::Task<Result<void>> SendGobsToAggregator(loop::Loop& loop, loop::BlockingPool& pool,
                                              chans::Chan<telemetry::Sample>& samples,
                                              chans::Chan<int>* exitCh, std::string address,
                                              Logger logger, clock::Clock& clk,
                                              SampleObserver observe) {
  const SenderBody body = [&](Client& client) {
    return sendBinary(loop, pool, samples, client, logger, clk, observe);
  };
  co_return co_await runSender(loop, exitCh, address, logger, body);
}

}  // namespace qz::aggregator
