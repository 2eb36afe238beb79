#pragma once

// The relay of query samples from the capture agent to the service API: the channel on which
// the capture agent connects (ConnectToSniffer), the reader that decodes its samples into the
// bounded sample queue (CollectQuerySamples), and the sender that posts whatever has
// accumulated once a tick, after the privacy filter (SendQuerySamplesToAPI).
//
// The reader and the sender share only the queue. The reader is a thread of its own, which
// puts into the queue; the sender is a coroutine on an event loop (core/loop), which takes
// from it without ever waiting on it and posts through the loop's pool of blocking calls. The
// reader never waits on the queue in the agent's (non-blocking) mode, so a slow service costs
// dropped samples, never a stalled capture agent. Both report their health under fixed names:
// "collectQuerySamples" and "sendQuerySamplesToAPI".

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agents/common/comm/comm.h"
#include "agents/common/polytick/polytick.h"
#include "agents/metricagent/samples/sample_filter.h"
#include "agents/metricagent/samples/sample_stream.h"
#include "api_client/records/queries.h"
#include "api_client/records/response.h"
#include "core/chans/chans.h"
#include "core/loop/loop.h"
#include "core/loop/pool.h"
#include "core/loop/task.h"
#include "core/sync/mutex.h"

namespace qz::metricagent::samples {

// The queue between the reader and the sender, and its capacity.
using SampleQueue = chans::Chan<api_client::QuerySample>;
inline constexpr size_t kQuerySamplesCapacity = 256;

// CollectQuerySamples reads samples from one connection into the queue until the stream ends
// or fails, then logs "error reading sample:" with the error and returns. Blocking waits for
// room in the queue; otherwise a sample that finds the queue full is dropped and counted.
void CollectQuerySamples(common::comm::Conn& conn, SampleQueue& queue, bool blocking);

// handleSampleConn is the decoding loop of CollectQuerySamples over any byte source; returns the
// error that ended it.
Error handleSampleConn(const ReadFunc& read, SampleQueue& queue, bool blocking);

// What the sender needs of the service: posting one batch of samples.
using SamplesClient =
    std::function<api_client::ApiResult<void>(const std::vector<api_client::QuerySample>&)>;

// The most bytes of JSON that one batch of samples may take: the whole queue (256 samples)
// at 32 KiB each, which holds a sample with the longest text the capture agent sends (16 KiB,
// 21,848 characters in Base64) with its other fields, a plan row and a few dozen warnings
// and rules. Only a faulty capture agent comes near it.
inline constexpr size_t kMaxSamplesPostBytes = size_t{8} << 20;

// SendQuerySamplesToAPI waits for each tick, takes every sample the queue holds at that moment,
// filters each and posts them as one batch. A sample that would make the batch's JSON longer
// than kMaxSamplesPostBytes is dropped (later, smaller ones of the same tick may still go),
// and each tick that dropped some logs one warning with their number. A failed batch is
// logged once and dropped. Every 60 ticks it logs a summary when something was sent. Ends
// once the ticks or the queue are closed (after finishing that cycle).
//
// A task of `loop`: it waits for the ticks on the loop, and `post` runs on a thread of `pool`
// (one call at a time), so post must be safe to call from there. The queue, the ticks, post
// and privacy must outlive the task.
loop::Task<void> SendQuerySamplesToAPI(loop::Loop& loop, loop::BlockingPool& pool,
                                       SampleQueue& queue,
                                       chans::Chan<common::polytick::Tick>& ticks,
                                       const SamplesClient& post, const PrivacyOptions& privacy);

// The stop handle of the sniffer channel: empty until the channel's signals are stored. Store
// and Close may run on different tasks at once.
class CtsCloser {
 public:
  CtsCloser() = default;
  CtsCloser(const CtsCloser&) = delete;
  CtsCloser& operator=(const CtsCloser&) = delete;

  // Store replaces the held pair.
  void Store(common::comm::CommChannels channels);
  // Close asks the held channel to stop and ends once it has; at once when nothing is held.
  // At most once per stored pair. A task of `loop`.
  loop::Task<void> Close(loop::Loop& loop);

 private:
  sync::Mutex mu_;
  std::shared_ptr<common::comm::CommChannels> channels_ QZ_GUARDED_BY(mu_);
};

// The endpoint path on which the capture agent connects: runDir/ipc/NAME_HOSTID, by the rule of
// localsock::SocketPath (an empty run directory gives ipc/NAME_HOSTID).
std::string SnifferSocketPath(const std::string& runDir, const std::string& name, uint64_t hostId);

// ConnectToSniffer opens the passive channel at SnifferSocketPath on `loop` under the check-in
// name "connectToSniffer", its main task started by `runner` (the agent's restart runner on
// its task loop).
common::comm::CommChannels ConnectToSniffer(loop::Loop& loop,
                                            std::vector<common::comm::CommFunc> userf,
                                            const std::string& runDir, const std::string& name,
                                            uint64_t hostId, common::comm::Runner runner);

}  // namespace qz::metricagent::samples
