#pragma once

// The root certificate authorities compiled into the program. With the option
// "override-os-certs" the API transport trusts exactly these instead of the operating
// system's. The bundle is generated at build time from the system's CA bundle.
//
// Everything here is safe to call from any task; the bundle is checked once per process.

#include <cstddef>
#include <string>
#include <string_view>

namespace qz::common::netsetup {

// EmbeddedRootsPEM is the bundle as compiled in: PEM text, one certificate after another.
std::string_view EmbeddedRootsPEM();

// CountPEMCertificates counts the certificates of a PEM text that parse; other blocks and
// text between blocks are skipped.
std::size_t CountPEMCertificates(std::string_view pem);

// RootsFromPEM returns the certificates of `pem` that parse, written out again as PEM, ready
// to be trusted. When none parses it crashes the calling task with qz::Panic("invalid PEM").
std::string RootsFromPEM(std::string_view pem);

// LoadEmbeddedRoots is RootsFromPEM of the embedded bundle, made on the first call and
// returned unchanged by every later one.
const std::string& LoadEmbeddedRoots();

}  // namespace qz::common::netsetup
