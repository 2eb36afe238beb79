#pragma once

// Transports to the local aggregator agent: UDP datagrams, a local stream socket that
// connects lazily, and an in-memory test client.
//
// A client belongs to one sender task and is used on that task's loop thread only. The test
// client's buffer is process-wide and guarded by its own lock.
//
// On a loop (WriteAllOn) no client blocks the loop's thread: datagrams go out at once, and the
// local-socket client dials and writes without blocking, waiting for its socket on the loop.
// Its dial and each packet's write have a deadline (kStreamDialTimeout, kStreamWriteTimeout):
// a packet the peer does not take whole in time is abandoned and the connection closed, so
// that no packet's bytes ever follow a packet cut short; the next write dials again. The name
// look-up of a UDP address blocks, so NewClientOn runs it on a blocking pool.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/error.h"
#include "core/loop/loop.h"
#include "core/loop/pool.h"
#include "core/loop/task.h"
#include "core/netaddr/resolve.h"

namespace qz::aggregator {

// The address that selects the in-memory test client, whatever the network kind.
inline constexpr std::string_view kTestDummyAddress = "STA_test_dummy";

// How long the local-socket client waits for a connection (a server whose backlog is full),
// and for the peer to take one packet whole.
inline constexpr std::chrono::seconds kStreamDialTimeout{1};
inline constexpr std::chrono::seconds kStreamWriteTimeout{1};

class Client {
 public:
  virtual ~Client() = default;
  virtual std::optional<Error> Close() = 0;
  // Whether every write is one datagram.
  virtual bool IsPacketOriented() const = 0;
  // Reset drops the current connection, if any, so the next write connects again.
  virtual void Reset() = 0;
  // Write sends the bytes; returns the count written.
  virtual Result<size_t> Write(std::string_view bytes) = 0;
  // WriteAll writes the packets in order, each as Write would, and leaves in `results` what
  // Write would have returned for each. The UDP client sends them with as few system calls as
  // the kernel allows; the others call Write for each.
  virtual void WriteAll(std::span<const std::string> packets,
                        std::vector<Result<size_t>>& results);
  // WriteAllOn is WriteAll for a task on `loop`, without blocking its thread. The local-socket
  // client waits for its socket on the loop, within its deadlines; after a dial or a write that
  // ran out of time the rest of the packets fail at once (each with an error of kind
  // kTimeout), so that a peer that takes nothing costs one deadline a call. The others write
  // as WriteAll. The packets and results must outlive the call, which the awaiting frame
  // ensures.
  virtual loop::Task<void> WriteAllOn(loop::Loop& loop, std::span<const std::string> packets,
                                      std::vector<Result<size_t>>& results);
};

// Resolver is the look-up that resolves a UDP address (netaddr::Lookup when empty); tests give
// one of their own. It may block: NewClientOn runs it on a pool thread, and it owns what it
// uses.
using Resolver = netaddr::LookupFunc;

// NewClient makes the client for a network kind ("udp", "udp4", "udp6", "unix", or "auto":
// "unix" for an address starting with "/", else "udp") and an address ("host:port" or a
// socket path). The address "STA_test_dummy" gives the test client and empties its buffer.
// A UDP address is resolved with netaddr::Lookup, and the first address found is the
// destination: "address ADDRESS: missing port in address" without a port, "lookup ADDRESS:
// REASON" (kind kNetworkDNS) when the look-up fails.
Result<std::unique_ptr<Client>> NewClient(std::string_view network, std::string_view address);

// NewClientOn is NewClient for a task on `loop`: a UDP address is resolved with
// netaddr::Resolve on `pool`, with `resolve` as the look-up when one is given, and the loop's
// other tasks go on meanwhile. The errors are NewClient's. Whatever the look-up uses is its
// own: destroying the awaiting frame before it ends only drops its result.
loop::Task<Result<std::unique_ptr<Client>>> NewClientOn(loop::Loop& loop, loop::BlockingPool& pool,
                                                        std::string network, std::string address,
                                                        Resolver resolve = {});

Result<std::unique_ptr<Client>> UDPClient(std::string_view network, std::string_view address);
Result<std::unique_ptr<Client>> UnixClient(std::string_view path);

// The bytes written to the test client since it was last created.
std::string DummyClientPayload();

}  // namespace qz::aggregator
