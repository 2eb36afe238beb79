/*
 * Turns PEM text into a list of roots to trust, using OpenSSL. The text is cut into certificate
 * blocks, each is parsed by itself, and those that parse are written back out as fresh PEM. The
 * compiled-in bundle takes this path on first use, and the result is kept in a function-local
 * static behind a mutex. Counting relies on the same parser, so both agree on what is a
 * certificate.
 */
#include "agents/common/netsetup/certs.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <vector>

#include "core/panic/panic.h"
#include "core/sync/mutex.h"

namespace qz::common::netsetup {

namespace internal {
// Written by the build from the system's CA bundle.
extern const unsigned char kEmbeddedRoots[];
extern const std::size_t kEmbeddedRootsSize;
}  // namespace internal

namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view kEnd = "-----END CERTIFICATE-----";

// parseCertificates parses every certificate block of `pem` on its own, so that one damaged
// block costs only itself.
std::vector<X509Ptr> parseCertificates(std::string_view pem) {
  std::vector<X509Ptr> certs;
  std::size_t pos = 0;
  while (true) {
    const std::size_t begin = pem.find(kBegin, pos);
    if (begin == std::string_view::npos) {
      break;
    }
    const std::size_t end = pem.find(kEnd, begin + kBegin.size());
    if (end == std::string_view::npos) {
      break;
    }
    // Advancing before the parse lets the loop move on even when this block is skipped or fails to
    // parse.
    pos = end + kEnd.size();
    const std::string_view block = pem.substr(begin, pos - begin);
    // The BIO reads the block in place without copying, so the caller's text must stay alive
    // during the parse.
    BioPtr bio(BIO_new_mem_buf(block.data(), static_cast<int>(block.size())));
    if (!bio) {
      continue;
    }
    X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (cert) {
      certs.push_back(std::move(cert));
    }
  }
  return certs;
}

}  // namespace

std::string_view EmbeddedRootsPEM() {
  return {reinterpret_cast<const char*>(internal::kEmbeddedRoots), internal::kEmbeddedRootsSize};
}

std::size_t CountPEMCertificates(std::string_view pem) { return parseCertificates(pem).size(); }

std::string RootsFromPEM(std::string_view pem) {
  const auto certs = parseCertificates(pem);
  BioPtr out(BIO_new(BIO_s_mem()));
  std::size_t written = 0;
  for (const auto& cert : certs) {
    if (out && PEM_write_bio_X509(out.get(), cert.get()) == 1) {
      ++written;
    }
  }
  // Also covers a failed BIO allocation, which leaves the count at 0, so out is non-null below.
  if (written == 0) {
    throw Panic("invalid PEM");
  }
  char* data = nullptr;
  // data points into memory owned by out, so the bytes are copied into the string before out is
  // freed.
  const long n = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

const std::string& LoadEmbeddedRoots() {
  struct Roots {
    sync::Mutex mu;
    bool loaded QZ_GUARDED_BY(mu) = false;
    std::string pem QZ_GUARDED_BY(mu);  // read-only once loaded
  };
  static Roots roots;
  sync::MutexLock lock(roots.mu);
  if (!roots.loaded) {
    roots.pem = RootsFromPEM(EmbeddedRootsPEM());
    // Set only after the conversion returns: if it throws, the flag stays false and a later call
    // tries again.
    roots.loaded = true;
  }
  return roots.pem;
}

}  // namespace qz::common::netsetup
