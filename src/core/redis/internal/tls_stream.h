#pragma once

// The TLS side of DialStream: the handshake over a connected socket. Internal to core/redis.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error/error.h"
#include "core/fd/unique_fd.h"
#include "core/loop/loop.h"
#include "core/loop/task.h"
#include "core/redis/transport.h"

namespace qz::redis::internal {

// Reason is the reason of a failed system call as connection errors read it: the system's text
// in lower case ("connection reset by peer").
std::string Reason(int err);

// QuietSocket is Stream::Quiet for the socket itself (recv with MSG_PEEK | MSG_DONTWAIT).
std::optional<Error> QuietSocket(int fd);

// StartTls runs the client handshake over the connected, non-blocking socket `sock` before the
// deadline, waiting for the socket on the loop, and verifies the server as `host` (unless the
// configuration names another server). The error text is the reason alone ("tls handshake:
// certificate verify failed: certificate has expired"); a deadline that passed is an Error of
// kind kTimeout reading "tls handshake: i/o timeout".
loop::Task<Result<std::unique_ptr<Stream>>> StartTls(loop::Loop& loop, fd::UniqueFd sock,
                                                     std::shared_ptr<const TlsConfig> config,
                                                     std::string host, Deadline deadline);

}  // namespace qz::redis::internal
