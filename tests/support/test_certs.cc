/*
 * Builds the certificates for TLS tests in a temporary directory that lasts as long as the object:
 * two self-signed CAs, and four leaves signed by the first. For each one the constructor generates
 * a key, has makeCert fill in and sign the certificate, and stores the result as PEM. Only leaves
 * get a key file; the CA keys vanish when the constructor ends, so nothing more can be signed
 * later. ServerArgs turns a leaf's name into redis-server options.
 */
#include "support/test_certs.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <utility>

#include "support/redis_server.h"

namespace qz::testing {
namespace {

// These deleters let unique_ptr release OpenSSL objects, also when check throws halfway through.
struct KeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertDeleter {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using Cert = std::unique_ptr<X509, CertDeleter>;

void check(bool ok, const char* what) {
  if (!ok) {
    throw std::runtime_error(std::string("test certificates: ") + what);
  }
}

Key newKey() {
  Key key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key generation");
  return key;
}

// The context gives OpenSSL the subject and issuer certificates, which values such as "hash" are
// computed from; the public key must therefore be set beforehand. X509_add_ext stores a copy, so
// the extension is freed here, and -1 appends it at the end.
void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

struct Spec {
  const char* commonName;
  const char* altNames;  // nullptr for a CA
  long notBefore;        // seconds from now
  long notAfter;
  bool ca = false;
};

// Makes a certificate for `key`, signed by `issuerKey` as `issuer` (itself when null).
Cert makeCert(const Spec& spec, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey) {
  // The counter is shared by all certificates of the process, so two from the same CA do not carry
  // the same serial number. It is incremented before use, making the first serial 2.
  static long serial = 1;
  Cert cert(X509_new());
  check(cert != nullptr, "X509_new");
  // The field counts from zero: 2 means X.509 version 3, which extensions require.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), ++serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), spec.notBefore);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), spec.notAfter);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(spec.commonName), -1, -1, 0);
  // A self-signed certificate is its own signer. Its subject name must already be set here, since
  // it is copied as the issuer name.
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  if (spec.ca) {
    addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    addExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
  } else {
    addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth,clientAuth");
    addExtension(cert.get(), signer, NID_subject_alt_name, spec.altNames);
  }
  // Signing comes last because the signature covers every field set above. X509_sign returns the
  // signature's size, or 0 on failure.
  check(X509_sign(cert.get(), issuerKey != nullptr ? issuerKey : key, EVP_sha256()) > 0, "sign");
  return cert;
}

void writeCert(const std::string& path, X509* cert) {
  FILE* f = std::fopen(path.c_str(), "w");
  check(f != nullptr, "open certificate file");
  // The result is kept until the file is closed, because check may throw.
  const bool ok = PEM_write_X509(f, cert) == 1;
  std::fclose(f);
  check(ok, "write certificate");
}

void writeKey(const std::string& path, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  check(f != nullptr, "open key file");
  // Without a cipher the key is written unencrypted, so a server can load it with no passphrase.
  const bool ok = PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  std::fclose(f);
  check(ok, "write key");
}

}  // namespace

TestCerts::~TestCerts() {
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

// The leaf must be one that has a key file: "server" selects server.pem and server.key. With
// authClients, redis demands a client certificate that chains to ca.pem.
std::vector<std::string> TestCerts::ServerArgs(const std::string& leaf, bool authClients) const {
  return {"--tls-cert-file",    Path(leaf + ".pem"),
          "--tls-key-file",     Path(leaf + ".key"),
          "--tls-ca-cert-file", Path("ca.pem"),
          "--tls-auth-clients", authClients ? "yes" : "no"};
}

TestCerts::TestCerts() : dir_(TempDir("qz-certs-")) {
  constexpr long kDay = 24 * 3600;
  const Key caKey = newKey();
  const Cert ca = makeCert({"qz test CA", nullptr, -kDay, 30 * kDay, true}, caKey.get(), nullptr,
                           nullptr);
  writeCert(Path("ca.pem"), ca.get());

  const Key otherKey = newKey();
  // This CA signs no leaf, so a peer that trusts only otherca.pem rejects all of them.
  const Cert other = makeCert({"qz other CA", nullptr, -kDay, 30 * kDay, true}, otherKey.get(),
                              nullptr, nullptr);
  writeCert(Path("otherca.pem"), other.get());

  struct Leaf {
    const char* name;
    Spec spec;
  };
  // Each bad leaf has a single defect. "expired" was valid from three days ago until one day ago
  // but names the right host; "wrongname" is within its dates but names another host.
  const Leaf leaves[] = {
      {"server", {"localhost", "DNS:localhost,IP:127.0.0.1,IP:::1", -kDay, 30 * kDay}},
      {"client", {"qz agent", "DNS:qz-agent.invalid", -kDay, 30 * kDay}},
      {"expired", {"localhost", "DNS:localhost,IP:127.0.0.1,IP:::1", -3 * kDay, -kDay}},
      {"wrongname", {"elsewhere.invalid", "DNS:elsewhere.invalid", -kDay, 30 * kDay}},
  };
  for (const Leaf& leaf : leaves) {
    const Key key = newKey();
    const Cert cert = makeCert(leaf.spec, key.get(), ca.get(), caKey.get());
    writeCert(Path(std::string(leaf.name) + ".pem"), cert.get());
    writeKey(Path(std::string(leaf.name) + ".key"), key.get());
  }
}

}  // namespace qz::testing
