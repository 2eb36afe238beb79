/*
 * Runs two loopback servers for tests, one built on cpp-httplib and one working directly on
 * sockets, and makes the throwaway certificates the first needs for TLS. In FakeApi a routed
 * request becomes a RecordedRequest and goes through handle, which stores it, wakes waiting tests,
 * runs the test's handler and holds the reply if asked; the reply is then copied into the
 * library's response. RawServer accepts, reads, records and answers on a single thread. In both, a
 * mutex guards the recorded requests and a condition variable announces new ones to the Await
 * methods. Shutdown wakes whatever is blocked, then joins the thread, then releases files or
 * descriptors.
 */
#include "support/fake_api.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "support/redis_server.h"

// cpp-httplib comes precompiled, without ThreadSanitizer instrumentation: the hand-overs
// between its own threads are invisible to the sanitizer, which then reports the library's
// copies through its interceptors. Reports raised from inside that library are not ours.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libcpp-httplib.so\n";
}

namespace qz::testing {

namespace {

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // tolower is undefined for negative values other than EOF, so a char above 127 must
           // pass through unsigned char first.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// ---- test certificates ----

struct PkeyFree {
  // OpenSSL objects have their own free functions, so each pointer type needs a deleter; when
  // check throws midway, the keys, certificates and BIOs made so far are still released.
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using BioPtr = std::unique_ptr<BIO, BioFree>;

void check(bool ok, const char* what) {
  if (!ok) {
    throw std::runtime_error(std::string("test certificate: ") + what);
  }
}

// The issuer and subject in ctx are what the "hash" and "keyid" values are computed from, so the
// subject's public key must already be set, and the issuer must already carry its own key
// identifier.
void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  // X509_add_ext stores a copy, so the extension made here is still ours to free.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// With a null issuer the certificate is its own signer; issuerKey must then be the private half of
// key.
X509Ptr makeCertificate(EVP_PKEY* key, const char* commonName, long serial, X509* issuer,
                        EVP_PKEY* issuerKey, bool ca) {
  X509Ptr cert(X509_new());
  check(cert != nullptr, "X509_new");
  // Version numbers count from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Valid from an hour ago, so a slightly differing clock does not reject it, until seven days
  // from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  // The name belongs to the certificate and is edited in place; it must not be freed here.
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
  // For a self-signed certificate the issuer name is copied from its own subject, so the subject
  // has to be filled in before this point.
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  if (ca) {
    addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    addExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
  } else {
    addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
    addExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    addExtension(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    addExtension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  }
  // Signing comes last because the signature covers every field and extension set above.
  check(X509_sign(cert.get(), issuerKey, EVP_sha256()) > 0, "X509_sign");
  return cert;
}

std::string pemOf(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_X509(bio.get(), cert) == 1, "PEM_write_bio_X509");
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  // data points into the BIO's own buffer, so the bytes are copied out before bio is destroyed.
  return std::string(data, static_cast<std::size_t>(n));
}

std::string pemOf(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "PEM_write_bio_PrivateKey");
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

void writeFile(const std::string& path, const std::string& contents) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << contents;
  check(out.good(), "write");
}

// Undoes form encoding: "a%2Fb+c" gives "a/b c". A percent sign without two hex digits after it is
// kept as it stands, so "100%" stays "100%" and stoi never sees a non-hex digit.
std::string decodeParam(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() &&
               std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Splits at "&" first and decodes afterwards, so an escaped "&" or "=" stays inside its value. For
// a repeated name the last value wins, and a name without "=" maps to an empty string: "a=1&b&a=2"
// gives a = "2" and b = "".
std::map<std::string, std::string> parseQuery(std::string_view query) {
  std::map<std::string, std::string> params;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const std::size_t eq = pair.find('=');
    params[decodeParam(pair.substr(0, eq))] =
        eq == std::string_view::npos ? "" : decodeParam(pair.substr(eq + 1));
    if (amp == std::string_view::npos) {
      break;
    }
    query.remove_prefix(amp + 1);
  }
  return params;
}

}  // namespace

std::string RecordedRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : Headers) {
    if (equalFold(k, name)) {
      return v;
    }
  }
  // An absent field and one with an empty value look the same here; HasHeader tells them apart.
  return "";
}

bool RecordedRequest::HasHeader(std::string_view name) const {
  return std::any_of(Headers.begin(), Headers.end(),
                     [&](const auto& kv) { return equalFold(kv.first, name); });
}

// Needs dir to exist and overwrites files of the same names in it. The server certificate is
// signed with the CA's key, so a client that trusts ca.pem accepts it. The serials 1 and 2 differ
// because both certificates have the same issuer.
TestCertificates MakeTestCertificates(const std::string& dir) {
  PkeyPtr caKey(EVP_EC_gen("P-256"));
  PkeyPtr serverKey(EVP_EC_gen("P-256"));
  check(caKey && serverKey, "EVP_EC_gen");
  X509Ptr ca = makeCertificate(caKey.get(), "qz test CA", 1, nullptr, caKey.get(), true);
  X509Ptr server = makeCertificate(serverKey.get(), "127.0.0.1", 2, ca.get(), caKey.get(), false);
  TestCertificates certs;
  certs.CAFile = dir + "/ca.pem";
  certs.CertFile = dir + "/server.pem";
  certs.KeyFile = dir + "/server.key";
  certs.CAPEM = pemOf(ca.get());
  writeFile(certs.CAFile, certs.CAPEM);
  writeFile(certs.CertFile, pemOf(server.get()));
  writeFile(certs.KeyFile, pemOf(serverKey.get()));
  return certs;
}

// Succeeds only when the stream reaches its end marker: truncated, corrupt or empty input gives
// nothing, even if some bytes were already unpacked. Bytes after the end of the first stream are
// ignored.
std::optional<std::string> Gunzip(std::string_view compressed) {
  z_stream zs{};
  // 32 + 15: accept gzip and zlib headers.
  if (inflateInit2(&zs, 32 + 15) != Z_OK) {
    return std::nullopt;
  }
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  zs.avail_in = static_cast<uInt>(compressed.size());
  std::string out;
  char buf[16384];
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    // avail_out is what inflate left unused, so the difference is what this round produced: with
    // 16384 offered and 384 left, 16000 bytes are appended.
    out.append(buf, sizeof buf - zs.avail_out);
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) {
      break;
    }
  }
  inflateEnd(&zs);
  if (rc != Z_STREAM_END) {
    return std::nullopt;
  }
  return out;
}

// ---- FakeApi ----

struct FakeApi::Server {
  // Points to a plain Server or an SSLServer, whichever the options asked for.
  std::unique_ptr<httplib::Server> http;
};

FakeApi::FakeApi() : FakeApi(Options{}) {}

FakeApi::FakeApi(Options options) : tls_(options.TLS), server_(std::make_unique<Server>()) {
  // Until a test sets something else, each request gets status 200 with an empty body. No lock is
  // needed, as the server thread does not exist yet.
  handler_ = [](const RecordedRequest&) { return FakeReply{}; };
  if (tls_) {
    dir_ = TempDir("qz-fake-api-");
    // SSLServer loads both files in its constructor, so they must be written first. Without TLS,
    // dir_ stays empty and the destructor has nothing to remove.
    certs_ = MakeTestCertificates(dir_);
    server_->http =
        std::make_unique<httplib::SSLServer>(certs_.CertFile.c_str(), certs_.KeyFile.c_str());
  } else {
    server_->http = std::make_unique<httplib::Server>();
  }
  httplib::Server& s = *server_->http;
  if (!s.is_valid()) {
    throw std::runtime_error("fake API: server set-up failed");
  }
  // One request per connection: the server does not read GET bodies, which would otherwise
  // be taken for the next request on a kept-alive connection.
  s.set_keep_alive_max_count(1);
  s.set_keep_alive_timeout(1);
  s.set_read_timeout(2, 0);
  // Runs on the library's worker threads, possibly several at once, so shared state is touched
  // only inside handle.
  const auto serve = [this](const httplib::Request& req, httplib::Response& res) {
    RecordedRequest r;
    r.Method = req.method;
    // The target as sent: the server's own path is already unescaped.
    const std::size_t q = req.target.find('?');
    // Without a "?" q is npos, and substr then takes the whole target as the path.
    r.Path = req.target.substr(0, q);
    if (q != std::string::npos) {
      r.Query = req.target.substr(q + 1);
    }
    r.Params = parseQuery(r.Query);
    for (const auto& [k, v] : req.headers) {
      // The server adds the peer's and its own address as pseudo-fields.
      if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") {
        continue;
      }
      r.Headers.emplace_back(k, v);
    }
    r.Body = req.body;
    // Blocks this worker for as long as the reply is delayed or held.
    const FakeReply reply = handle(std::move(r));
    res.status = reply.Status;
    for (const auto& [k, v] : reply.Headers) {
      res.set_header(k, v);
    }
    // With an empty body the reply's ContentType is not used.
    if (!reply.Body.empty()) {
      res.set_content(reply.Body, reply.ContentType);
    }
  };
  s.Get(".*", serve);
  s.Post(".*", serve);
  s.Put(".*", serve);
  s.Patch(".*", serve);
  s.Delete(".*", serve);
  s.Options(".*", serve);
  if (options.Port > 0) {
    port_ = s.bind_to_port("127.0.0.1", options.Port) ? options.Port : -1;
  } else {
    port_ = s.bind_to_any_port("127.0.0.1");
  }
  // Both ways of binding report failure as -1, so a single check covers them.
  if (port_ <= 0) {
    throw std::runtime_error("fake API: bind failed");
  }
  // s refers to the heap object owned by server_, not to a local, so it outlives this constructor;
  // Stop joins the thread before server_ goes away.
  thread_ = std::thread([&s] { s.listen_after_bind(); });
  // stop() has no effect on a server whose loop has not started yet, so wait for the loop.
  // The library offers nothing to block on; its start takes microseconds.
  while (!s.is_running()) {
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
}

FakeApi::~FakeApi() {
  Stop();
  if (!dir_.empty()) {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(dir_, ec);
  }
}

void FakeApi::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Set under the lock, so that a handler between testing stopping_ and going to sleep cannot
    // miss the wake-up. It is not reset, so a stopped FakeApi does not serve again.
    stopping_ = true;
  }
  changed_.notify_all();
  // Held requests must have been released by now, because the join waits for the workers still
  // serving them. A second call finds the thread already joined and does nothing more.
  if (thread_.joinable()) {
    server_->http->stop();
    thread_.join();
  }
}

std::string FakeApi::URL() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

void FakeApi::SetReply(FakeReply reply) {
  SetHandler([reply](const RecordedRequest&) { return reply; });
}

// Affects requests that reach handle afterwards; one already there keeps the handler it copied.
void FakeApi::SetHandler(std::function<FakeReply(const RecordedRequest&)> handler) {
  std::lock_guard<std::mutex> lock(mu_);
  handler_ = std::move(handler);
}

FakeReply FakeApi::handle(RecordedRequest request) {
  std::function<FakeReply(const RecordedRequest&)> handler;
  {
    std::lock_guard<std::mutex> lock(mu_);
    requests_.push_back(request);
    // The handler is copied and called without the lock, so it may itself call Requests or
    // SetReply without a deadlock, and a slow one does not block other requests. The current
    // request is already counted when it runs.
    handler = handler_;
  }
  // Waiters are told before the reply is made, so AwaitRequest returns even for a request that is
  // then held.
  changed_.notify_all();
  FakeReply reply = handler(request);
  // Hang takes precedence over Delay. Either wait lets go of mu_ while sleeping and ends early
  // when Stop sets stopping_; the reply is returned in that case too.
  if (reply.Hang || reply.Delay.count() > 0) {
    std::unique_lock<std::mutex> lock(mu_);
    if (reply.Hang) {
      changed_.wait(lock, [this] { return stopping_; });
    } else {
      changed_.wait_for(lock, reply.Delay, [this] { return stopping_; });
    }
  }
  return reply;
}

std::vector<RecordedRequest> FakeApi::Requests() {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

std::size_t FakeApi::RequestCount() {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_.size();
}

std::optional<RecordedRequest> FakeApi::AwaitRequest(std::size_t n,
                                                     std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  // For n = 0 the predicate holds at once, and the second test then keeps n - 1 from wrapping
  // around.
  if (!changed_.wait_for(lock, timeout, [&] { return requests_.size() >= n; }) || n == 0) {
    return std::nullopt;
  }
  return requests_[n - 1];
}

std::optional<std::string> FakeApi::AwaitEvent(std::string_view text,
                                               std::chrono::milliseconds timeout) {
  // One deadline for the whole call: requests that do not match wake the loop but do not extend
  // the time.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock<std::mutex> lock(mu_);
  // seen carries over between rounds, so each request is searched once. The lock is held from the
  // scan until the wait begins, so no arrival slips between them: after scanning 3 requests, the
  // wait ends when a fourth is there.
  for (std::size_t seen = 0;;) {
    for (; seen < requests_.size(); ++seen) {
      const RecordedRequest& r = requests_[seen];
      if (r.Path.ends_with("/events") && r.Body.find(text) != std::string::npos) {
        return r.Body;
      }
    }
    if (!changed_.wait_until(lock, deadline, [&] { return requests_.size() > seen; })) {
      return std::nullopt;
    }
  }
}

// ---- RawServer ----

RawServer::RawServer(Mode mode, std::string reply)
    : mode_(mode), reply_(std::move(reply)), port_(listener_.Port()) {
  // Started in the body rather than the initialiser list, because serve uses held_, mu_ and others
  // that are declared after thread_ and must be constructed first.
  thread_ = std::thread([this] { serve(); });
}

RawServer::~RawServer() {
  // Wake comes before the join so that serve can leave its loop; readRequest watches WakeFd for
  // the same reason. After the join held_ has no other user and needs no lock.
  listener_.Wake();
  thread_.join();
  for (const int fd : held_) {
    ::close(fd);
  }
}

std::string RawServer::URL(std::string_view scheme) const {
  return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_);
}

void RawServer::serve() {
  // Connections are handled strictly in turn: while one request is being read, later clients wait
  // in the listen queue. A negative descriptor ends the loop.
  for (int fd; (fd = listener_.Accept()) >= 0;) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Counted before the mode is looked at, so AwaitConnections also works for a silent server.
      ++connections_;
    }
    changed_.notify_all();
    if (mode_ == Mode::kSilent) {
      held_.push_back(fd);
      continue;
    }
    auto request = readRequest(fd);
    if (request) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        // Recorded before answering, so a client that has its reply can already find the request
        // in Requests.
        requests_.push_back(*request);
      }
      changed_.notify_all();
      std::size_t off = 0;
      while (off < reply_.size()) {
        // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a peer that has
        // gone away into an error return instead of a SIGPIPE that would end the test process.
        const ssize_t n = ::send(fd, reply_.data() + off, reply_.size() - off, MSG_NOSIGNAL);
        if (n <= 0) {
          break;
        }
        off += static_cast<std::size_t>(n);
      }
    }
    // A connection whose request head never arrived in full is closed even in the holding mode.
    if (mode_ == Mode::kReplyAndHold && request) {
      held_.push_back(fd);
    } else {
      ::close(fd);
    }
  }
}

// readRequest reads one request head and its body (by Content-Length, or chunked), waiting
// at most a few seconds for the peer.
std::optional<std::string> RawServer::readRequest(int fd) {
  std::string data;
  // The limit covers the whole request, head and body together, not each read.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  const auto readMore = [&]() -> bool {
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {listener_.WakeFd(), POLLIN, 0}};
      // Waits in slices of 100 ms so that the deadline is looked at again; a timeout or an
      // interrupted poll simply goes round.
      if (::poll(fds, 2, 100) <= 0) {
        continue;
      }
      if (fds[1].revents != 0) {
        return false;
      }
      char buf[8192];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) {
        return false;
      }
      data.append(buf, static_cast<std::size_t>(n));
      return true;
    }
    return false;
  };
  std::size_t headEnd;
  while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
    if (!readMore()) {
      // An incomplete head yields nothing and is not recorded, whereas a body cut short below is
      // returned as far as it came.
      return std::nullopt;
    }
  }
  // Step over the blank line, so headEnd is the offset of the first body byte.
  headEnd += 4;
  // Only this copy is lowercased, for the field lookups; data keeps the bytes as they arrived.
  std::string head = data.substr(0, headEnd);
  std::transform(head.begin(), head.end(), head.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (head.find("transfer-encoding: chunked") != std::string::npos) {
    // Starts two bytes back so that the head's final CRLF can serve as the one before the last
    // chunk: an empty body, just "0\r\n\r\n", is then found as well.
    while (data.find("\r\n0\r\n\r\n", headEnd - 2) == std::string::npos) {
      if (!readMore()) {
        return data;
      }
    }
    return data;
  }
  std::size_t length = 0;
  if (const std::size_t cl = head.find("content-length:"); cl != std::string::npos) {
    // 15 is the length of "content-length:"; stoul skips the space and stops at the CR, so
    // "content-length: 42" gives 42. Without the field the length stays 0 and the request ends
    // with its head.
    length = std::stoul(head.substr(cl + 15));
  }
  // With a head of 120 bytes and a length of 42, reading goes on until 162 bytes are there.
  while (data.size() < headEnd + length) {
    if (!readMore()) {
      return data;
    }
  }
  return data;
}

std::vector<std::string> RawServer::Requests() {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

bool RawServer::AwaitConnections(std::size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return connections_ >= n; });
}

std::optional<std::string> RawServer::AwaitRequest(std::size_t n,
                                                   std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  // Testing n first returns at once for 0 and keeps the index below from wrapping.
  if (n == 0 || !changed_.wait_for(lock, timeout, [&] { return requests_.size() >= n; })) {
    return std::nullopt;
  }
  return requests_[n - 1];
}

}  // namespace qz::testing
