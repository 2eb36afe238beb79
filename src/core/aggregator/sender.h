#pragma once

// The two sender loops that drain the samples queue into an aggregator client: the text sender
// (one line per observation, datagrams of about 508 bytes) and the binary sender (packets of at
// most 508 bytes over UDP or 65270 bytes over a stream socket).
//
// Each sender is one task, a coroutine on an event loop (core/loop), and the only user of its
// client. It runs until the samples queue is closed and then puts 1 on the exit queue (when
// given), after closing its client, on every way out. Send failures never stop it: the sample
// in hand is dropped (from the failed packet on) and at most one message a minute goes to the
// logger.
//
// A sender takes the samples that wait in the queue together (those of one tick) and writes
// their packets as one batch, on the loop's thread: woken by a sample, it first lets the loop
// run all the work that is ready (loop::WhenIdle), so that samples that other tasks put on the
// queue in that burst of work leave in the same batch; it never waits for a sample that is
// not on its way (a task still waiting for its server), nor for time to pass. It writes the
// batch: datagrams with one system call over UDP, a stream socket without blocking (the
// client waits for its socket on the loop, and abandons a dial or a packet that does not
// complete within a second; see client.h). Samples whose
// packets were abandoned are told to the observer as not delivered. The only call that blocks
// is the name look-up of a UDP address when the sender starts: it runs on the pool the sender
// is given, and owns what it uses, so the sender's frame may be destroyed (with its loop) at
// any point.

#include <functional>
#include <string>
#include <string_view>

#include "core/aggregator/client.h"
#include "core/chans/chans.h"
#include "core/clock/clock.h"
#include "core/error/error.h"
#include "core/loop/loop.h"
#include "core/loop/pool.h"
#include "core/loop/task.h"
#include "core/telemetry/sample.h"

namespace qz::aggregator {

// Where the senders' messages go: the log's untagged line writer in the agent. May be empty.
// Called on the loop's thread.
using Logger = std::function<void(std::string_view)>;

// Told of every sample a sender has handled, with whether all of it was written (delivered)
// or some of it was lost. Runs on the sender's task, on the loop's thread; may be empty.
using SampleObserver = std::function<void(const telemetry::Sample& sample, bool delivered)>;

// SendToAggregator is the text sender, a task on `loop` that resolves a UDP address on `pool`.
// It ends once the samples queue is closed. A client that cannot be created is a configuration
// error: the sender ends at once with it (the agent then ends with status 1), after logging
// why when it has a logger. The exit queue must stay open while a sender may run: a send on
// it is no exception to the rule that sending on a closed channel is a crash; when it is full
// the sender waits for room. The queues and the clock must outlive the task.
// Every sample handled is told to `observe` when one is given.
loop::Task<Result<void>> SendToAggregator(loop::Loop& loop, loop::BlockingPool& pool,
                                          chans::Chan<telemetry::Sample>& samples,
                                          chans::Chan<int>* exitCh, std::string address,
                                          Logger logger, clock::Clock& clk = clock::Real(),
                                          SampleObserver observe = {});

// SendGobsToAggregator is the binary sender; otherwise as SendToAggregator.
loop::Task<Result<void>> SendGobsToAggregator(loop::Loop& loop, loop::BlockingPool& pool,
                                              chans::Chan<telemetry::Sample>& samples,
                                              chans::Chan<int>* exitCh, std::string address,
                                              Logger logger, clock::Clock& clk = clock::Real(),
                                              SampleObserver observe = {});

// The senders with the look-up of a UDP address given (netaddr::Lookup when empty), for tests;
// the ones above use netaddr::Lookup.
loop::Task<Result<void>> SendToAggregatorWith(loop::Loop& loop, loop::BlockingPool& pool,
                                              chans::Chan<telemetry::Sample>& samples,
                                              chans::Chan<int>* exitCh, std::string address,
                                              Logger logger, clock::Clock& clk,
                                              SampleObserver observe, Resolver resolve);
loop::Task<Result<void>> SendGobsToAggregatorWith(loop::Loop& loop, loop::BlockingPool& pool,
                                                  chans::Chan<telemetry::Sample>& samples,
                                                  chans::Chan<int>* exitCh, std::string address,
                                                  Logger logger, clock::Clock& clk,
                                                  SampleObserver observe, Resolver resolve);

}  // namespace qz::aggregator
