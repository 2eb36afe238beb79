#pragma once

// The network set-up of the service API: NetSetup runs once at start-up and makes the
// process's default HTTP transport (core/http) from the agent's proxy text and its choice of
// trusted roots, with the transport's warnings going to the agent's log.

#include <string_view>

#include "core/error/error.h"
#include "core/http/proxy.h"
#include "core/http/transport.h"

namespace qz::common::netsetup {

struct NetSetupOptions {
  http::GetenvFunc Getenv = http::SystemGetenv;
  // Time-outs and limits of the transport; its Proxy and RootsPEM are set by NetSetup, and
  // its logger when none is given.
  http::TransportOptions Transport;
};

// NetSetup builds the process's default transport from the proxy text (see
// http::ProxyFromText: empty, "auto", or a proxy URL) and the override flag (trust the roots
// compiled into the program instead of the operating system's) and makes it the default.
// Clients that were created before NetSetup and asked for the default transport pick the new
// one up on their next request. On error nothing changes. A damaged embedded bundle stops the
// process with the crash "invalid PEM".
Result<void> NetSetup(std::string_view proxyText, bool overrideOsCerts,
                      const NetSetupOptions& options = {});

}  // namespace qz::common::netsetup
