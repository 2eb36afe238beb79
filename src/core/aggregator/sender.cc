#include "core/aggregator/sender.h"

#include <exception>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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

// At most this many samples are taken from the queue for one batch of writes.
constexpr size_t kMaxBatchSamples = 64;

// One batch: the samples that were waiting in the queue together, their packets, and for each
// packet the sample it belongs to and what it carries. Kept from batch to batch, so that a
// sender at rest reuses its buffers.
struct Batch {
  struct Packet {
    size_t sample;        // index into samples
    size_t observations;  // the binary encoder's count for the packet
    bool last;            // the sample's last text datagram
  };
  std::vector<telemetry::Sample> samples;
  std::vector<std::string> packets;  // the first `used` are this batch's
  std::vector<Packet> meta;
  std::vector<Result<size_t>> written;
  std::vector<bool> delivered;  // per sample
  size_t used = 0;

  // Waits for a sample, lets the loop run the rest of what is ready (the other tasks of the
  // same tick may have a sample on the way), then takes those that are waiting behind it.
  // False once the queue is closed and empty.
  loop::Task<bool> fill(loop::Loop& loop, chans::Chan<telemetry::Sample>& queue) {
    samples.clear();
    meta.clear();
    used = 0;
    auto first = co_await loop::Recv(loop, queue);
    if (!first) {
      co_return false;
    }
    samples.push_back(std::move(*first));
    co_await loop::WhenIdle(loop);
    telemetry::Sample more;
    while (samples.size() < kMaxBatchSamples &&
           queue.TryRecv(&more) == chans::RecvOutcome::kValue) {
      samples.push_back(std::move(more));
    }
    delivered.assign(samples.size(), true);
    co_return true;
  }

  // A cleared packet buffer for sample `sample`, recorded with the batch.
  std::string& next(size_t sample, size_t reserve) {
    if (used == packets.size()) {
      packets.emplace_back().reserve(reserve);
    }
    meta.push_back(Packet{.sample = sample, .observations = 0, .last = false});
    std::string& packet = packets[used++];
    packet.clear();
    return packet;
  }

  // Takes back the packet `next` gave last: it is not to be written.
  void dropLast() {
    --used;
    meta.pop_back();
  }
};

// Writes the batch's packets in order and fills batch.written, on the loop's thread: the
// client never blocks it (see WriteAllOn). A stream client waits for its peer within its
// deadlines, and a failed or short write drops the connection before the next packet, which
// connects again. The client and the batch live in the sender's frame, which awaits the call.
loop::Task<void> writeBatch(loop::Loop& loop, Client& client, Batch& batch) {
  const std::span<const std::string> packets(batch.packets.data(), batch.used);
  co_await client.WriteAllOn(loop, packets, batch.written);
}

// Tells the observer of every sample of the batch.
void observeBatch(const Batch& batch, const SampleObserver& observe) {
  if (!observe) {
    return;
  }
  for (size_t i = 0; i < batch.samples.size(); ++i) {
    observe(batch.samples[i], batch.delivered[i]);
  }
}

// The text sender's loop: one line per observation, datagrams closed at 508 bytes.
loop::Task<void> sendText(loop::Loop& loop, chans::Chan<telemetry::Sample>& samples, Client& client,
                          const Logger& logger, clock::Clock& clk, const SampleObserver& observe) {
  if (!client.IsPacketOriented()) {
    throw Panic("plain over unix socket not yet supported");
  }
  MessageLimit limit(clk);
  Batch batch;
  while (co_await batch.fill(loop, samples)) {
    for (size_t i = 0; i < batch.samples.size(); ++i) {
      const telemetry::Sample& sample = batch.samples[i];
      if (sample.GetNumMetrics() == 0) {
        continue;
      }
      // The lines of the sample's observations, in the order GetObservations gives them.
      std::string* datagram = &batch.next(i, 2 * kMaxDatagramBytes);
      for (const telemetry::Point& point : sample.Points) {
        AppendTextLine(*datagram, sample.Host, point);
        if (datagram->size() < kMaxDatagramBytes) {
          datagram->push_back('\n');
        } else {
          datagram = &batch.next(i, 2 * kMaxDatagramBytes);
        }
      }
      if (datagram->empty()) {
        // The last line closed a full datagram: nothing is left to send as the last one.
        batch.dropLast();
      } else {
        batch.meta.back().last = true;
      }
    }
    co_await writeBatch(loop, client, batch);
    for (size_t j = 0; j < batch.used; ++j) {
      const Batch::Packet& packet = batch.meta[j];
      const Result<size_t>& written = batch.written[j];
      if (!written) {
        batch.delivered[packet.sample] = false;
        // Only a sample's last datagram tells of its failure.
        if (packet.last && logger && limit.due()) {
          logger(fmt::format("error sending message to aggregator: {}", written.error().Message()));
        }
      }
    }
    observeBatch(batch, observe);
  }
}

// The binary sender's loop: packets of at most 508 bytes (datagrams) or 65270 (stream).
loop::Task<void> sendBinary(loop::Loop& loop, chans::Chan<telemetry::Sample>& samples,
                            Client& client, const Logger& logger, clock::Clock& clk,
                            const SampleObserver& observe) {
  const size_t capacity = client.IsPacketOriented() ? kMaxDatagramBytes : kMaxStreamPacketBytes;
  MessageLimit limit(clk);
  Batch batch;
  while (co_await batch.fill(loop, samples)) {
    for (size_t i = 0; i < batch.samples.size(); ++i) {
      const telemetry::Sample& sample = batch.samples[i];
      auto remaining = sample.Points.begin();
      while (remaining != sample.Points.end()) {
        std::string& packet = batch.next(i, capacity);
        const size_t encoded = EncodeSampleBinbuf(sample, remaining, packet, capacity);
        if (encoded == 0) {
          batch.dropLast();
          batch.delivered[i] = false;
          if (logger && limit.due()) {
            logger("encodeObservationsBinbuf returned 0");
          }
          break;
        }
        batch.meta.back().observations = encoded;
        std::advance(remaining, static_cast<std::ptrdiff_t>(encoded));
      }
    }
    co_await writeBatch(loop, client, batch);
    for (size_t j = 0; j < batch.used; ++j) {
      const Batch::Packet& packet = batch.meta[j];
      const Result<size_t>& written = batch.written[j];
      const size_t sent = written ? *written : 0;
      if (!written || sent < batch.packets[j].size()) {
        batch.delivered[packet.sample] = false;
        if (logger && limit.due()) {
          logger(fmt::format("error sending gob ({} obs {} bytes) to aggregator: sent {} bytes- {}",
                             packet.observations, batch.packets[j].size(), sent,
                             written ? std::string("<nil>") : written.error().Message()));
        }
      }
    }
    observeBatch(batch, observe);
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
// (and told to the logger, when there is one). The name look-up of a UDP address runs on
// `pool`. The arguments are the caller's frame's, which awaits this one.
loop::Task<Result<void>> runSender(loop::Loop& loop, loop::BlockingPool& pool,
                                   chans::Chan<int>* exitCh, const std::string& address,
                                   const Logger& logger, const Resolver& resolve,
                                   const SenderBody& body) {
  auto client = co_await NewClientOn(loop, pool, "auto", address, resolve);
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

loop::Task<Result<void>> SendToAggregatorWith(loop::Loop& loop, loop::BlockingPool& pool,
                                              chans::Chan<telemetry::Sample>& samples,
                                              chans::Chan<int>* exitCh, std::string address,
                                              Logger logger, clock::Clock& clk,
                                              SampleObserver observe, Resolver resolve) {
  const SenderBody body = [&](Client& client) {
    return sendText(loop, samples, client, logger, clk, observe);
  };
  co_return co_await runSender(loop, pool, exitCh, address, logger, resolve, body);
}

loop::Task<Result<void>> SendGobsToAggregatorWith(loop::Loop& loop, loop::BlockingPool& pool,
                                                  chans::Chan<telemetry::Sample>& samples,
                                                  chans::Chan<int>* exitCh, std::string address,
                                                  Logger logger, clock::Clock& clk,
                                                  SampleObserver observe, Resolver resolve) {
  const SenderBody body = [&](Client& client) {
    return sendBinary(loop, samples, client, logger, clk, observe);
  };
  co_return co_await runSender(loop, pool, exitCh, address, logger, resolve, body);
}

loop::Task<Result<void>> SendToAggregator(loop::Loop& loop, loop::BlockingPool& pool,
                                          chans::Chan<telemetry::Sample>& samples,
                                          chans::Chan<int>* exitCh, std::string address,
                                          Logger logger, clock::Clock& clk,
                                          SampleObserver observe) {
  return SendToAggregatorWith(loop, pool, samples, exitCh, std::move(address), std::move(logger),
                              clk, std::move(observe), Resolver());
}

loop::Task<Result<void>> SendGobsToAggregator(loop::Loop& loop, loop::BlockingPool& pool,
                                              chans::Chan<telemetry::Sample>& samples,
                                              chans::Chan<int>* exitCh, std::string address,
                                              Logger logger, clock::Clock& clk,
                                              SampleObserver observe) {
  return SendGobsToAggregatorWith(loop, pool, samples, exitCh, std::move(address),
                                  std::move(logger), clk, std::move(observe), Resolver());
}

}  // namespace qz::aggregator
