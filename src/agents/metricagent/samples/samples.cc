#include "agents/metricagent/samples/samples.h"

#include <fmt/format.h>

#include <utility>

#include "agents/checkin/task_health.h"
#include "core/localsock/localsock.h"
#include "core/loop/chan.h"
#include "log/log.h"

namespace qz::metricagent::samples {
namespace {

constexpr const char* kCollectName = "collectQuerySamples";
constexpr const char* kSendName = "sendQuerySamplesToAPI";
// The sender logs its summary every this many ticks.
constexpr int kSummaryCycles = 60;

// Puts a sample into the queue; kFull when it is full (never in blocking mode), kClosed when
// the queue was closed meanwhile (the relay is shutting down).
chans::SendOutcome put(SampleQueue& queue, api_client::QuerySample&& sample, bool blocking) {
  if (blocking) {
    return queue.SendUnlessClosed(std::move(sample)) ? chans::SendOutcome::kSent
                                                     : chans::SendOutcome::kClosed;
  }
  return queue.TrySend(std::move(sample));
}

// The bytes of JSON a sample takes in a batch, or more than kMaxSamplesPostBytes when it
// cannot fit in any. A sample that cannot be encoded counts nothing: the batch then fails as
// a whole, as it would without the bound.
size_t jsonBytes(const api_client::QuerySample& sample) {
  // A text that is too long for any batch is not encoded to find that out (Base64 makes
  // four characters of every three bytes).
  if (sample.Text && sample.Text->size() / 3 * 4 > kMaxSamplesPostBytes) {
    return kMaxSamplesPostBytes + 1;
  }
  const auto json = api_client::MarshalQuerySample(sample);
  return json ? json->size() : 0;
}

}  // namespace

Error handleSampleConn(const ReadFunc& read, SampleQueue& queue, bool blocking) {
  SampleStreamReader reader(read);
  uint32_t discarded = 0;
  for (;;) {
    api_client::QuerySample sample;
    auto r = reader.Next(&sample);
    const chans::SendOutcome queued =
        r ? put(queue, std::move(sample), blocking) : chans::SendOutcome::kClosed;
    // The stream ended or failed, or the queue was closed (the relay is shutting down).
    if (queued == chans::SendOutcome::kClosed) {
      const Error err = r ? Error("sample queue closed") : r.error();
      checkin::Update(kCollectName, "Error", "");
      log::Warnln("error reading sample:", err.Message());
      return err;
    }
    if (queued == chans::SendOutcome::kSent) {
      checkin::Update(kCollectName, "OK", "");
      if (discarded != 0) {
        log::Println("collectQuerySamples: queued sample successfully after discarding", discarded);
        discarded = 0;
      }
      continue;
    }
    checkin::Update(kCollectName, "Error", "");
    if (discarded++ == 0) {
      log::Warn("collectQuerySamples: cannot queue sample");
    }
  }
}

void CollectQuerySamples(common::comm::Conn& conn, SampleQueue& queue, bool blocking) {
  checkin::Update(kCollectName, "Started", "");
  const checkin::ExitOnScopeEnd exited(kCollectName);
  handleSampleConn([&conn](std::span<char> buf) { return conn.Read(buf); }, queue, blocking);
}

loop::Task<void> SendQuerySamplesToAPI(loop::Loop& loop, loop::BlockingPool& pool,
                                       SampleQueue& queue,
                                       chans::Chan<common::polytick::Tick>& ticks,
                                       const SamplesClient& post, const PrivacyOptions& privacy) {
  int cycles = 0;
  uint64_t sent = 0;
  uint64_t bundles = 0;
  bool end = false;
  while (!end) {
    if (!co_await loop::Recv(loop, ticks)) {
      end = true;  // this cycle still runs
    }
    std::vector<api_client::QuerySample> batch;
    size_t batchBytes = 2;  // the brackets of the list
    uint64_t dropped = 0;
    for (;;) {
      api_client::QuerySample sample;
      const chans::RecvOutcome st = queue.TryRecv(&sample);
      if (st == chans::RecvOutcome::kEmpty) {
        break;
      }
      if (st == chans::RecvOutcome::kClosed) {
        end = true;
        break;
      }
      FilterSample(sample, privacy);
      // Each sample after the first adds a comma.
      const size_t bytes = jsonBytes(sample) + (batch.empty() ? 0 : 1);
      if (bytes > kMaxSamplesPostBytes - batchBytes) {
        ++dropped;
        continue;
      }
      batchBytes += bytes;
      batch.push_back(std::move(sample));
    }
    if (dropped != 0) {
      log::Warnf("dropped {} query samples: the batch would have exceeded {} bytes of JSON",
                 dropped, kMaxSamplesPostBytes);
    }
    if (!batch.empty()) {
      const size_t size = batch.size();
      // The call owns its copy of the client and the batch: it may outlive this frame.
      const api_client::ApiResult<void> r = co_await loop::RunBlocking(
          loop, pool,
          [](const SamplesClient& p, const std::vector<api_client::QuerySample>& b) {
            return p(b);
          },
          post, std::move(batch));
      if (!r.Ok()) {
        checkin::Update(kSendName, "Error", "");
        log::Warnf("error sending {} samples to API: {}", size, r.Err->Message());
      } else {
        checkin::Update(kSendName, "OK", "");
        sent += size;
        ++bundles;
      }
    }
    if (++cycles >= kSummaryCycles || end) {
      cycles = 0;
      if (sent != 0) {
        log::Printf("sent {} query samples ({} bundles) to API", sent, bundles);
        sent = 0;
        bundles = 0;
      }
    }
  }
}

void CtsCloser::Store(common::comm::CommChannels channels) {
  auto held = std::make_shared<common::comm::CommChannels>(std::move(channels));
  sync::MutexLock lock(mu_);
  channels_ = std::move(held);
}

loop::Task<void> CtsCloser::Close(loop::Loop& loop) {
  std::shared_ptr<common::comm::CommChannels> held;
  {
    sync::MutexLock lock(mu_);
    held = channels_;
  }
  if (!held) {
    co_return;
  }
  held->exitRequest->Close();
  co_await loop::Select(loop, held->exitCompleted->RecvCase());
}

std::string SnifferSocketPath(const std::string& runDir, const std::string& name, uint64_t hostId) {
  return localsock::SocketPath(runDir, "ipc", fmt::format("{}_{}", name, hostId));
}

common::comm::CommChannels ConnectToSniffer(loop::Loop& loop,
                                            std::vector<common::comm::CommFunc> userf,
                                            const std::string& runDir, const std::string& name,
                                            uint64_t hostId, common::comm::Runner runner) {
  return common::comm::ConnectAgents(loop, SnifferSocketPath(runDir, name, hostId),
                                     checkin::Reporter("connectToSniffer"),
                                     /*active=*/false, std::move(runner), std::move(userf));
}

}  // namespace qz::metricagent::samples
