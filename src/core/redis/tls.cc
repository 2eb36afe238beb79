// TLS for the Redis transport, on OpenSSL: the client configuration loaded once per pool, and a
// stream that speaks TLS over a non-blocking socket of its own (through a small BIO that sends
// with MSG_NOSIGNAL, so a peer that has gone never raises SIGPIPE).

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include <fmt/format.h>

#include "core/fd/io.h"
#include "core/redis/internal/tls_stream.h"

namespace qz::redis {

class TlsConfig {
 public:
  struct CtxDeleter {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
  };
  std::unique_ptr<SSL_CTX, CtxDeleter> ctx;
  std::string serverName;
  std::string caFile;  // empty: the system's CA roots
};

namespace {

// The reason of the latest OpenSSL failure on this thread ("certificate verify failed"), or
// the fallback; the thread's error queue is emptied.
std::string sslReason(std::string_view fallback) {
  const unsigned long e = ERR_peek_last_error();
  const char* text = e != 0 ? ERR_reason_error_string(e) : nullptr;
  ERR_clear_error();
  return text != nullptr ? std::string(text) : std::string(fallback);
}

// Keys are read without a passphrase: an encrypted key fails to load instead of prompting on
// a terminal nobody watches.
int noPassphrase(char*, int, int, void*) { return 0; }

// The socket under a TLS stream, as its BIO sees it.
struct BioSocket {
  int fd = -1;
  bool eof = false;
};

BioSocket* bioSocket(BIO* b) { return static_cast<BioSocket*>(BIO_get_data(b)); }

int bioWrite(BIO* b, const char* buf, int len) {
  BIO_clear_retry_flags(b);
  for (;;) {
    const ssize_t n = ::send(bioSocket(b)->fd, buf, static_cast<size_t>(len), MSG_NOSIGNAL);
    if (n >= 0) {
      return static_cast<int>(n);
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      BIO_set_retry_write(b);
      return -1;
    }
    if (errno != EINTR) {
      return -1;
    }
  }
}

int bioRead(BIO* b, char* buf, int len) {
  BIO_clear_retry_flags(b);
  for (;;) {
    const ssize_t n = ::recv(bioSocket(b)->fd, buf, static_cast<size_t>(len), 0);
    if (n > 0) {
      return static_cast<int>(n);
    }
    if (n == 0) {
      bioSocket(b)->eof = true;
      return 0;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      BIO_set_retry_read(b);
      return -1;
    }
    if (errno != EINTR) {
      return -1;
    }
  }
}

long bioCtrl(BIO* b, int cmd, long, void*) {
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_EOF:
      return bioSocket(b)->eof ? 1 : 0;
    default:
      return 0;
  }
}

int bioCreate(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

const BIO_METHOD* socketMethod() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "qz redis socket");
    if (m != nullptr) {
      BIO_meth_set_write(m, bioWrite);
      BIO_meth_set_read(m, bioRead);
      BIO_meth_set_ctrl(m, bioCtrl);
      BIO_meth_set_create(m, bioCreate);
    }
    return m;
  }();
  return method;
}

bool isAddress(const std::string& name) {
  in6_addr a6{};
  in_addr a4{};
  return ::inet_pton(AF_INET, name.c_str(), &a4) == 1 ||
         ::inet_pton(AF_INET6, name.c_str(), &a6) == 1;
}

class TlsStream : public Stream {
 public:
  explicit TlsStream(fd::UniqueFd fd) : fd_(std::move(fd)) { socket_.fd = fd_.Get(); }

  ~TlsStream() override {
    if (ssl_ != nullptr) {
      if (established_ && !broken_) {
        ERR_clear_error();
        (void)SSL_shutdown(ssl_);  // close_notify, once, without waiting for the answer
      }
      SSL_free(ssl_);  // frees the BIO too
    }
    ERR_clear_error();
  }
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  // Makes the session; false (with OpenSSL's reason on the error queue) when it cannot.
  bool Init(SSL_CTX* ctx) {
    const BIO_METHOD* method = socketMethod();
    if (method == nullptr) {
      return false;
    }
    ssl_ = SSL_new(ctx);
    if (ssl_ == nullptr) {
      return false;
    }
    BIO* bio = BIO_new(method);
    if (bio == nullptr) {
      return false;
    }
    BIO_set_data(bio, &socket_);
    SSL_set_bio(ssl_, bio, bio);
    SSL_set_connect_state(ssl_);
    return true;
  }

  SSL* Ssl() const { return ssl_; }
  void Established() { established_ = true; }

  int Fd() const override { return fd_.Get(); }

  // The session reads what has arrived: its own messages (a TLS 1.3 server sends session
  // tickets after the handshake, whenever it likes) are taken and leave the stream quiet;
  // application bytes, decrypted ones held by the session among them, are unexpected.
  std::optional<Error> Quiet() override {
    if (SSL_pending(ssl_) > 0) {
      return Error("unexpected bytes from the server", ErrorKind::kNetwork);
    }
    ERR_clear_error();
    errno = 0;
    char byte = 0;
    size_t n = 0;
    const int rc = SSL_read_ex(ssl_, &byte, 1, &n);
    if (rc == 1) {
      return Error("unexpected bytes from the server", ErrorKind::kNetwork);
    }
    Io io = failed(rc);
    if (!io.err) {
      return std::nullopt;  // the socket is drained; nothing of the server's was there
    }
    return std::move(io.err);
  }

  bool Buffered() const override { return SSL_has_pending(ssl_) == 1; }

  Io Read(char* buf, size_t len) override {
    ERR_clear_error();
    errno = 0;
    size_t n = 0;
    const int rc = SSL_read_ex(ssl_, buf, len, &n);
    if (rc == 1) {
      return Io::Moved(n);
    }
    return failed(rc);
  }

  Io Write(const char* buf, size_t len) override {
    ERR_clear_error();
    errno = 0;
    size_t n = 0;
    const int rc = SSL_write_ex(ssl_, buf, len, &n);
    if (rc == 1) {
      return Io::Moved(n);
    }
    Io io = failed(rc);
    if (io.err && io.err->Message() != "EOF" && SSL_get_error(ssl_, rc) == SSL_ERROR_SYSCALL) {
      // A server that refuses the client after the handshake (TLS 1.3 checks the client's
      // certificate only then) sends an alert and closes; the write meets the reset, and the
      // alert still waiting to be read says why.
      if (auto alert = pendingAlert()) {
        io.err = Error(*alert, ErrorKind::kNetwork);
      }
    }
    return io;
  }

  // What a failed call of the session needs, or why it broke.
  Io failed(int rc) {
    const int e = SSL_get_error(ssl_, rc);
    if (e == SSL_ERROR_WANT_READ) {
      return Io::Wait(Want::kReadable);
    }
    if (e == SSL_ERROR_WANT_WRITE) {
      return Io::Wait(Want::kWritable);
    }
    broken_ = true;
    return Io::Broken(Error(Reason(e), ErrorKind::kNetwork));
  }

  // The reason of an alert the server sent before closing, if one is waiting to be read.
  std::optional<std::string> pendingAlert() {
    ERR_clear_error();
    char byte = 0;
    size_t n = 0;
    if (SSL_read_ex(ssl_, &byte, 1, &n) == 1 || ERR_peek_last_error() == 0) {
      ERR_clear_error();
      return std::nullopt;
    }
    return sslReason("");
  }

  // The reason of a failure that SSL_get_error classified as `e`.
  std::string Reason(int e) const {
    const int err = errno;
    switch (e) {
      case SSL_ERROR_ZERO_RETURN:
        ERR_clear_error();
        return "EOF";
      case SSL_ERROR_SYSCALL:
        if (ERR_peek_last_error() != 0) {
          return sslReason("protocol error");
        }
        return err != 0 ? internal::Reason(err) : std::string("EOF");
      default:
        return sslReason("protocol error");
    }
  }

 private:
  fd::UniqueFd fd_;
  BioSocket socket_;
  SSL* ssl_ = nullptr;
  bool established_ = false;
  bool broken_ = false;
};

// The file can be opened for reading: its own error ("No such file or directory") is clearer
// than the one OpenSSL reports for it.
std::optional<std::string> unreadable(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) {
    return fd::ErrnoText(errno);
  }
  std::fclose(f);
  return std::nullopt;
}

// The text of a failed verification of the server's certificate.
std::string verifyFailure(long verified, const TlsConfig& config, std::string_view name) {
  std::string text = std::string("tls handshake: certificate verify failed: ") +
                     X509_verify_cert_error_string(verified);
  // A certificate for another name is fixed by the name; any other failure of the chain by
  // the CA certificates it is checked against, so the text says which ones those were.
  if (verified == X509_V_ERR_HOSTNAME_MISMATCH || verified == X509_V_ERR_IP_ADDRESS_MISMATCH) {
    text += fmt::format(" (the certificate does not name {})", name);
  } else if (config.caFile.empty()) {
    text += " (checked against the system's CA roots; no CA file given)";
  } else {
    text += fmt::format(" (checked against the CA file {})", config.caFile);
  }
  return text;
}

}  // namespace

Result<std::shared_ptr<const TlsConfig>> LoadTls(const TlsOptions& options) {
  if (options.certFile.empty() != options.keyFile.empty()) {
    return Fail(options.certFile.empty()
                    ? fmt::format("tls: client key {} has no certificate", options.keyFile)
                    : fmt::format("tls: client certificate {} has no key", options.certFile));
  }
  const std::pair<std::string_view, const std::string*> files[] = {
      {"CA file", &options.caFile},
      {"client certificate", &options.certFile},
      {"client key", &options.keyFile}};
  for (const auto& [what, path] : files) {
    if (path->empty()) {
      continue;
    }
    if (auto reason = unreadable(*path)) {
      return Fail(fmt::format("tls: {} {}: {}", what, *path, *reason));
    }
  }

  ERR_clear_error();
  auto config = std::make_shared<TlsConfig>();
  config->ctx.reset(SSL_CTX_new(TLS_client_method()));
  SSL_CTX* ctx = config->ctx.get();
  if (ctx == nullptr) {
    return Fail("tls: " + sslReason("cannot make a TLS context"));
  }
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // A peer that closes without close_notify reads as the end of the stream: replies carry
  // their own lengths, so a cut reply is still seen as cut.
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL_CTX_set_default_passwd_cb(ctx, noPassphrase);
  // Records are read with whatever else has arrived, not header and body in two calls: a reply
  // costs one system call when it is all there.
  SSL_CTX_set_read_ahead(ctx, 1);

  if (!options.caFile.empty()) {
    if (SSL_CTX_load_verify_locations(ctx, options.caFile.c_str(), nullptr) != 1) {
      return Fail(fmt::format("tls: CA file {}: {}", options.caFile,
                              sslReason("no certificate found")));
    }
  } else if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
    return Fail("tls: the system's CA certificates: " + sslReason("cannot be loaded"));
  }
  if (!options.certFile.empty()) {
    if (SSL_CTX_use_certificate_chain_file(ctx, options.certFile.c_str()) != 1) {
      return Fail(fmt::format("tls: client certificate {}: {}", options.certFile,
                              sslReason("no certificate found")));
    }
    if (SSL_CTX_use_PrivateKey_file(ctx, options.keyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(ctx) != 1) {
      const std::string why = sslReason("no key found");
      if (why == "key values mismatch") {
        return Fail(fmt::format("tls: client key {} does not match the certificate {}",
                                options.keyFile, options.certFile));
      }
      return Fail(fmt::format("tls: client key {}: {}", options.keyFile, why));
    }
  }
  config->serverName = options.serverName;
  config->caFile = options.caFile;
  return std::shared_ptr<const TlsConfig>(std::move(config));
}

namespace internal {

loop::Task<Result<std::unique_ptr<Stream>>> StartTls(loop::Loop& loop, fd::UniqueFd sock,
                                                     std::shared_ptr<const TlsConfig> config,
                                                     std::string host, Deadline deadline) {
  ERR_clear_error();
  auto stream = std::make_unique<TlsStream>(std::move(sock));
  if (!stream->Init(config->ctx.get())) {
    co_return Fail("tls: " + sslReason("cannot make a TLS session"), ErrorKind::kNetwork);
  }
  SSL* ssl = stream->Ssl();
  const std::string name = config->serverName.empty() ? host : config->serverName;
  if (isAddress(name)) {
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str()) != 1) {
      co_return Fail("tls: " + sslReason("bad server address"), ErrorKind::kNetwork);
    }
  } else {
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                 const_cast<char*>(name.c_str())) != 1 || SSL_set1_host(ssl, name.c_str()) != 1) {
      co_return Fail("tls: " + sslReason("bad server name"), ErrorKind::kNetwork);
    }
  }
  // The handshake steps run between waits on the loop, where other tasks may use OpenSSL too:
  // each step starts from an empty error queue and reads its reasons before it waits.
  for (;;) {
    ERR_clear_error();
    errno = 0;
    const int rc = SSL_connect(ssl);
    if (rc == 1) {
      stream->Established();
      co_return std::unique_ptr<Stream>(std::move(stream));
    }
    Io io = stream->failed(rc);
    if (io.want != Want::kNothing) {
      const bool ready = io.want == Want::kReadable
                             ? co_await loop::Readable(loop, stream->Fd(), deadline)
                             : co_await loop::Writable(loop, stream->Fd(), deadline);
      if (!ready) {
        // Often a server that does not speak TLS on this port and waits for more.
        co_return Fail("tls handshake: i/o timeout", ErrorKind::kTimeout);
      }
      continue;
    }
    const long verified = SSL_get_verify_result(ssl);
    if (verified != X509_V_OK) {
      co_return Fail(verifyFailure(verified, *config, name), ErrorKind::kNetwork);
    }
    co_return Fail("tls handshake: " + io.err->Message(), ErrorKind::kNetwork);
  }
}

}  // namespace internal
}  // namespace qz::redis
