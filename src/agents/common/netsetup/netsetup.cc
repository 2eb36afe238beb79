/*
 * Resolves the proxy text first, then completes a copy of the caller's transport options and
 * installs the resulting transport as the default in the last step, so a proxy error returns
 * before anything is replaced.
 */
#include "agents/common/netsetup/netsetup.h"

#include <memory>
#include <utility>

#include "agents/common/netsetup/certs.h"
#include "log/log.h"

namespace qz::common::netsetup {

Result<void> NetSetup(std::string_view proxyText, bool overrideOsCerts,
                      const NetSetupOptions& options) {
  auto proxy = http::ProxyFromText(proxyText, options.Getenv);
  if (!proxy) {
    return std::unexpected(proxy.error());
  }
  http::TransportOptions transport = options.Transport;
  transport.Proxy = std::move(*proxy);
  // Drops roots passed in by the caller, so the override flag alone decides whether RootsPEM is
  // set.
  transport.RootsPEM.reset();
  if (overrideOsCerts) {
    transport.RootsPEM = LoadEmbeddedRoots();
  }
  if (!transport.Warn) {
    transport.Warn = [](std::string_view message) { log::Warn(message); };
  }
  http::SetDefaultTransport(std::make_shared<http::LogTransport>(std::move(transport)));
  return {};
}

}  // namespace qz::common::netsetup
