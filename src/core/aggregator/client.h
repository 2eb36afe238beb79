#pragma once

// Transports to the local aggregator agent: UDP datagrams, a local stream socket that
// connects lazily, and an in-memory test client.
//
// A client is used by one sender task; the local-socket client has its own lock anyway. The
// test client's buffer is process-wide and guarded by its own lock.

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/error.h"

namespace qz::aggregator {

// The address that selects the in-memory test client, whatever the network kind.
inline constexpr std::string_view kTestDummyAddress = "STA_test_dummy";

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
};

// NewClient makes the client for a network kind ("udp", "udp4", "udp6", "unix", or "auto":
// "unix" for an address starting with "/", else "udp") and an address ("host:port" or a
// socket path). The address "STA_test_dummy" gives the test client and empties its buffer.
Result<std::unique_ptr<Client>> NewClient(std::string_view network, std::string_view address);

Result<std::unique_ptr<Client>> UDPClient(std::string_view network, std::string_view address);
Result<std::unique_ptr<Client>> UnixClient(std::string_view path);

// The bytes written to the test client since it was last created.
std::string DummyClientPayload();

}  // namespace qz::aggregator
