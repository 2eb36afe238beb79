#pragma once

// Name resolution: the addresses the system's resolver (getaddrinfo) gives for a host and a
// service, or why it gave none, as values.
//
// Lookup blocks for as long as the system's resolver configuration allows, so a task on a
// loop calls Resolve instead, which runs the look-up on a blocking pool and resumes the task
// with its answer while the loop's other tasks go on. Lookup is safe from any thread; Resolve
// is used on its loop's thread. Queries, addresses and errors are plain values owned by
// whoever holds them.

#include <netdb.h>
#include <sys/socket.h>

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/loop/loop.h"
#include "core/loop/pool.h"
#include "core/loop/task.h"

namespace qz::netaddr {

// Flags of a query, getaddrinfo's own: the service is a port number and is never looked up
// by name; without a host, the address is the any-address (to bind to) rather than loopback.
inline constexpr int kNumericService = AI_NUMERICSERV;
inline constexpr int kPassive = AI_PASSIVE;

// What to look up. A host is a name or a numeric address (IPv6 without brackets); without a
// host the address is the local one (see kPassive). Without a service the port is 0. The
// family narrows the answer (AF_INET, AF_INET6); the socket type gives one address per
// socket type rather than one for each (SOCK_STREAM, SOCK_DGRAM); flags are those above.
struct Query {
  std::optional<std::string> host{};
  std::optional<std::string> service{};
  int family = AF_UNSPEC;
  int socktype = 0;
  int flags = 0;
};

// One address of an answer, with what a socket for it is made of.
struct Address {
  sockaddr_storage storage{};
  socklen_t len = 0;
  int family = AF_UNSPEC;
  int socktype = 0;
  int protocol = 0;

  const sockaddr* Sockaddr() const { return reinterpret_cast<const sockaddr*>(&storage); }
  // HostText is the address as numeric text (getnameinfo's: an IPv6 scope as "%zone"), empty
  // when the system cannot write it.
  std::string HostText() const;
};

// Why a look-up gave no address. code is getaddrinfo's (EAI_NONAME for a host holding a NUL
// byte, which the system would read only up to it); reason is its text: gai_strerror's, the
// errno text when the failure was a system call's (EAI_SYSTEM), "invalid host name" for a NUL
// byte in the host. The caller words the message around the reason.
struct LookupError {
  int code = 0;
  std::string reason;
};

using Addresses = std::vector<Address>;
using LookupResult = std::expected<Addresses, LookupError>;

// Lookup asks the system's resolver and gives the addresses in its order; never an empty
// list. It blocks.
LookupResult Lookup(const Query& query);

// A look-up as Lookup makes it; tests put one of their own in its place.
using LookupFunc = std::function<LookupResult(const Query& query)>;

// Resolve runs `lookup` (Lookup when empty) for the query on `pool` and gives its answer on
// the loop's thread. The call owns the query and the function (both move into it): a task
// destroyed while the look-up runs leaves it nothing to reach, and its answer is dropped.
// Make the query before awaiting and move it in: GCC 12 cannot keep a braced list alive
// across co_await.
loop::Task<LookupResult> Resolve(loop::Loop& loop, loop::BlockingPool& pool, Query query,
                                 LookupFunc lookup = {});

}  // namespace qz::netaddr
