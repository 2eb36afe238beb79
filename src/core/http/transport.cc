#include "core/http/transport.h"

#include <curl/curl.h>

#include <algorithm>
#include <utility>

#include "core/gofmt/duration.h"
#include "core/gofmt/quote.h"
#include "core/http/internal/curl_exchange.h"
#include "core/panic/panic.h"

namespace qz::http {

namespace {

sync::Mutex& defaultMutex() {
  static sync::Mutex mu;
  return mu;
}

std::shared_ptr<LogTransport>& defaultTransportSlot() QZ_REQUIRES(defaultMutex()) {
  static std::shared_ptr<LogTransport> slot;
  return slot;
}

// checkRequest refuses what cannot be sent before any connection is made, and gives the
// parsed URL of what can. Header values are never quoted: they may be credentials.
Result<URL> checkRequest(const HttpRequest& request) {
  if (!ValidHeaderFieldName(request.Method)) {
    return Fail("net/http: invalid method " + gofmt::Quote(request.Method));
  }
  auto url = ParseURL(request.URL);
  if (!url) {
    return std::unexpected(url.error());
  }
  if (url->Scheme != "http" && url->Scheme != "https") {
    return Fail("unsupported protocol scheme " + gofmt::Quote(url->Scheme));
  }
  if (url->Host.empty()) {
    return Fail("http: no Host in request URL");
  }
  for (const auto& [name, value] : request.Headers) {
    if (!ValidHeaderFieldName(name)) {
      return Fail("net/http: invalid header field name " + gofmt::Quote(name));
    }
    if (!ValidHeaderFieldValue(value)) {
      return Fail("net/http: invalid header field value for " + gofmt::Quote(name));
    }
  }
  return url;
}

// cancelRequest aborts the exchange of `handles` with the two cancellation warnings.
void cancelRequest(const TransportOptions& options, internal::CurlHandles& handles,
                   const std::string& uri) {
  const auto warn = [&options](const std::string& message) {
    if (options.Warn) {
      options.Warn(message);
    }
  };
  warn("Cancelling request with uri " + gofmt::Quote(uri));
  const auto start = std::chrono::steady_clock::now();
  curl_multi_remove_handle(handles.multi.get(), handles.easy.get());
  const auto took = std::chrono::steady_clock::now() - start;
  warn("Request with uri " + gofmt::Quote(uri) + " successfully cancelled after " +
       gofmt::FormatDuration(took));
}

// configureConnection sets where the request goes and how: the URL, the callbacks, keep-alive,
// time-outs, trusted roots and the proxy.
void configureConnection(const TransportOptions& options, internal::CurlHandles& handles,
                         internal::Exchange& ex, const URL& url,
                         const std::optional<ProxyServer>& proxy) {
  CURL* e = handles.easy.get();
  const std::string target = url.Scheme + "://" + url.Host + url.RequestURI();
  curl_easy_setopt(e, CURLOPT_URL, target.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, ex.errbuf.data());
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &internal::Exchange::onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &internal::Exchange::onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &internal::Exchange::onOpenSocket);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &ex);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &internal::Exchange::onCloseSocket);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, &handles.open);
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, internal::SecondsAtLeastOne(options.KeepAlive));
  curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, internal::SecondsAtLeastOne(options.KeepAlive));
  // The phases are timed by perform; this only keeps curl from giving up on its own first.
  curl_easy_setopt(
      e, CURLOPT_CONNECTTIMEOUT_MS,
      static_cast<long>((options.ConnectTimeout + options.TLSHandshakeTimeout).count() + 1000));
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
  if (options.RootsPEM) {
    // curl copies the blob's description; the text itself stays with the options.
    curl_blob roots{};
    roots.data = const_cast<char*>(options.RootsPEM->data());
    roots.len = options.RootsPEM->size();
    roots.flags = CURL_BLOB_NOCOPY;
    curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &roots);
    curl_easy_setopt(e, CURLOPT_CAPATH, static_cast<char*>(nullptr));
    curl_easy_setopt(e, CURLOPT_PROXY_CAINFO_BLOB, &roots);
    curl_easy_setopt(e, CURLOPT_PROXY_CAPATH, static_cast<char*>(nullptr));
  }
  // An empty proxy and an empty bypass list keep curl from reading the environment: the
  // choice the proxy rule made is the only one.
  std::string proxyURL;
  if (proxy) {
    proxyURL = internal::ProxyURLForCurl(*proxy);
    if (proxy->HasAuth) {
      curl_easy_setopt(e, CURLOPT_PROXYUSERNAME, proxy->User.c_str());
      curl_easy_setopt(e, CURLOPT_PROXYPASSWORD, proxy->Password.c_str());
    }
  }
  curl_easy_setopt(e, CURLOPT_PROXY, proxyURL.c_str());
  curl_easy_setopt(e, CURLOPT_NOPROXY, "");
}

// configureMethodAndBody sets the method and, for a request that sends one, the body source.
void configureMethodAndBody(internal::CurlHandles& handles, internal::Exchange& ex,
                            const std::string& method) {
  CURL* e = handles.easy.get();
  const bool head = method == "HEAD";
  if (head) {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (ex.hasBody || method == "POST" || method == "PUT" || method == "PATCH") {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_READFUNCTION, &internal::Exchange::onRead);
    curl_easy_setopt(e, CURLOPT_READDATA, &ex);
    curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, &internal::Exchange::onSeek);
    curl_easy_setopt(e, CURLOPT_SEEKDATA, &ex);
    // An unknown length (-1) makes curl send the body chunked.
    const curl_off_t length =
        ex.stream != nullptr ? curl_off_t{-1} : static_cast<curl_off_t>(ex.buffered.size());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, length);
    if (!ex.hasBody) {
      ex.hasBody = true;
      ex.bodyDone = true;
    }
  } else {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    ex.bodyDone = true;
  }
  if (method != (head ? "HEAD" : (ex.hasBody ? "POST" : "GET"))) {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
}

// configureHeaders sets the request's header fields.
void configureHeaders(internal::CurlHandles& handles, internal::Exchange& ex,
                      const std::vector<std::pair<std::string, std::string>>& fields) {
  // The fields go in the caller's order. curl's own defaults that the caller did not ask for
  // (Accept, a form Content-Type, Expect: 100-continue) are suppressed.
  const auto append = [&ex](const std::string& line) {
    curl_slist* next = curl_slist_append(ex.headerList.get(), line.c_str());
    if (next != nullptr) {
      (void)ex.headerList.release();
      ex.headerList.reset(next);
    }
  };
  bool hasAccept = false;
  bool hasContentType = false;
  for (const auto& [name, value] : fields) {
    const std::string canonical = CanonicalHeaderKey(name);
    hasAccept = hasAccept || canonical == "Accept";
    hasContentType = hasContentType || canonical == "Content-Type";
    // "Name;" is curl's way of sending a field with an empty value.
    append(value.empty() ? name + ";" : name + ": " + value);
  }
  if (!hasAccept) {
    append("Accept:");
  }
  if (ex.hasBody && !hasContentType) {
    append("Content-Type:");
  }
  append("Expect:");
  curl_easy_setopt(handles.easy.get(), CURLOPT_HTTPHEADER, ex.headerList.get());
}

// perform drives the exchange until curl is done with it or a time-out fires (the whole
// exchange's, or that of the phase it is in), and gives curl's result code.
Result<CURLcode> perform(const TransportOptions& options, internal::CurlHandles& handles,
                         internal::Exchange& ex, std::chrono::nanoseconds timeout) {
  using Clock = std::chrono::steady_clock;
  CURLM* m = handles.multi.get();
  CURL* e = handles.easy.get();
  if (curl_multi_add_handle(m, e) != CURLM_OK) {
    return Fail("cannot start the HTTP request", ErrorKind::kNetwork);
  }
  const auto start = Clock::now();
  const auto deadline = start + std::chrono::duration_cast<Clock::duration>(timeout);
  std::optional<Clock::time_point> connectedAt;
  std::optional<Clock::time_point> writtenAt;
  const auto failPhase = [&](std::string message) -> Result<CURLcode> {
    curl_multi_remove_handle(m, e);
    return Fail(std::move(message), ErrorKind::kTimeout);
  };

  CURLcode code = CURLE_OK;
  while (true) {
    int running = 0;
    const CURLMcode mc = curl_multi_perform(m, &running);
    if (mc != CURLM_OK) {
      curl_multi_remove_handle(m, e);
      return Fail(curl_multi_strerror(mc), ErrorKind::kNetwork);
    }
    bool done = false;
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(m, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) {
        done = true;
        code = msg->data.result;
      }
    }
    if (done) {
      return code;
    }

    const auto now = Clock::now();
    if (now >= deadline) {
      cancelRequest(options, handles, ex.uri);
      return Fail("request cancelled after " + gofmt::FormatDuration(timeout) + " (" +
                      (ex.headersDone ? "time-out exceeded while reading body"
                                      : "time-out exceeded while awaiting headers") +
                      ")",
                  ErrorKind::kTimeout);
    }
    // A connection is ready for the request once curl gets to the transfer (a reused one is
    // ready at once); until then it is connecting (name look-up and TCP) or, for https,
    // shaking hands.
    curl_off_t readyUs = 0;
    curl_easy_getinfo(e, CURLINFO_PRETRANSFER_TIME_T, &readyUs);
    if (!connectedAt && (readyUs > 0 || ex.tcpConnected())) {
      connectedAt = now;
    }
    auto next = deadline;
    if (!connectedAt) {
      const auto phaseEnd = start + options.ConnectTimeout;
      if (now >= phaseEnd) {
        return failPhase("connect timed out after " +
                         gofmt::FormatDuration(options.ConnectTimeout));
      }
      next = std::min(next, phaseEnd);
    } else if (readyUs == 0 && ex.tls) {
      const auto phaseEnd = *connectedAt + options.TLSHandshakeTimeout;
      if (now >= phaseEnd) {
        return failPhase("TLS handshake timeout after " +
                         gofmt::FormatDuration(options.TLSHandshakeTimeout));
      }
      next = std::min(next, phaseEnd);
    } else if (readyUs > 0 && !ex.headersDone && ex.bodyDone) {
      if (!writtenAt) {
        writtenAt = now;
      }
      const auto phaseEnd = *writtenAt + options.ResponseHeaderTimeout;
      if (now >= phaseEnd) {
        return failPhase("timeout awaiting response headers after " +
                         gofmt::FormatDuration(options.ResponseHeaderTimeout));
      }
      next = std::min(next, phaseEnd);
    }
    const auto waitMs = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
    const CURLMcode pc = curl_multi_poll(
        m, nullptr, 0, static_cast<int>(std::clamp<long long>(waitMs, 1, 1000)), nullptr);
    if (pc != CURLM_OK) {
      curl_multi_remove_handle(m, e);
      return Fail(curl_multi_strerror(pc), ErrorKind::kNetwork);
    }
  }
}

// finish turns curl's result code and what the callbacks collected into the response.
Result<HttpResponse> finish(internal::CurlHandles& handles, internal::Exchange& ex, CURLcode code) {
  CURLM* m = handles.multi.get();
  CURL* e = handles.easy.get();
  long osErrno = 0;
  curl_easy_getinfo(e, CURLINFO_OS_ERRNO, &osErrno);
  curl_multi_remove_handle(m, e);
  if (code == CURLE_WRITE_ERROR && ex.tooLarge) {
    return Fail("response body larger than " + std::to_string(ex.maxBody) + " bytes",
                ErrorKind::kNetwork);
  }
  if ((code == CURLE_ABORTED_BY_CALLBACK || code == CURLE_READ_ERROR) && ex.readErr) {
    return Fail(*ex.readErr);
  }
  if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && ex.discarded)) {
    return Fail(internal::CurlError(code, ex.errbuf.data(), osErrno));
  }
  if (ex.status == 0 || !ex.headersDone) {
    return Fail("malformed HTTP response", ErrorKind::kNetwork);
  }
  HttpResponse response;
  response.StatusCode = ex.status;
  std::string_view line = ex.statusLine;
  if (line.size() <= 3) {
    // No reason phrase (HTTP/2 sends none): use the standard one.
    const std::string_view reason = internal::StatusText(ex.status);
    response.Status = std::to_string(ex.status) + (reason.empty() ? "" : " ") + std::string(reason);
  } else {
    response.Status = std::string(line);
  }
  response.Headers = std::move(ex.headers);
  response.Body = std::move(ex.body);
  return response;
}
}  // namespace

LogTransport::LogTransport(TransportOptions options) : options_(std::move(options)) {
  internal::GlobalInit();
}

LogTransport::~LogTransport() = default;

std::unique_ptr<internal::CurlHandles> LogTransport::takeHandles() {
  {
    sync::MutexLock lock(mu_);
    if (!idle_.empty()) {
      auto h = std::move(idle_.back());
      idle_.pop_back();
      return h;
    }
  }
  auto h = std::make_unique<internal::CurlHandles>();
  h->multi.reset(curl_multi_init());
  h->easy.reset(curl_easy_init());
  if (!h->multi || !h->easy) {
    return nullptr;
  }
  return h;
}

void LogTransport::putHandles(std::unique_ptr<internal::CurlHandles> handles) {
  // Two idle handle pairs keep connections alive for the few tasks that call the API at once.
  static constexpr std::size_t kMaxIdle = 2;
  curl_easy_reset(handles->easy.get());
  sync::MutexLock lock(mu_);
  if (idle_.size() < kMaxIdle) {
    idle_.push_back(std::move(handles));
  }
}

Result<HttpResponse> LogTransport::RoundTrip(HttpRequest request,
                                             std::chrono::nanoseconds timeout) {
  // The streamed body is closed on every way out, as a sent body would be.
  struct CloseStream {
    Reader* r;
    ~CloseStream() {
      if (r != nullptr) {
        (void)r->Close();
      }
    }
  } closeStream{request.BodyStream.get()};

  if (request.Body && request.BodyStream) {
    throw Panic("http request with both a buffered and a streamed body");
  }
  auto url = checkRequest(request);
  if (!url) {
    return std::unexpected(url.error());
  }
  auto proxy = options_.Proxy.For(*url);
  if (!proxy) {
    return std::unexpected(proxy.error());
  }
  auto handles = takeHandles();
  if (!handles) {
    return Fail("cannot create an HTTP handle", ErrorKind::kNetwork);
  }

  internal::Exchange ex;
  ex.open = &handles->open;
  ex.uri = url->RequestURI();
  ex.tls = url->Scheme == "https";
  ex.maxBody = options_.MaxResponseBodyBytes;
  ex.discard = request.DiscardResponseBody;
  if (request.Body) {
    ex.hasBody = true;
    ex.buffered = *request.Body;
    ex.bodyDone = request.Body->empty();
  } else if (request.BodyStream) {
    ex.hasBody = true;
    ex.stream = request.BodyStream.get();
  }
  configureConnection(options_, *handles, ex, *url, *proxy);
  configureMethodAndBody(*handles, ex, request.Method);
  configureHeaders(*handles, ex, request.Headers);

  const auto code = perform(options_, *handles, ex, timeout);
  Result<HttpResponse> result =
      code ? finish(*handles, ex, *code) : Result<HttpResponse>(std::unexpected(code.error()));
  putHandles(std::move(handles));
  if (result && ex.readErr) {
    return Fail(*ex.readErr);
  }
  return result;
}

std::shared_ptr<LogTransport> DefaultTransport() {
  sync::MutexLock lock(defaultMutex());
  auto& slot = defaultTransportSlot();
  if (!slot) {
    TransportOptions options;
    options.Proxy.Mode = ProxyMode::kEnvironment;
    options.Proxy.Environment = EnvironmentHTTPProxy::FromEnvironment(SystemGetenv);
    slot = std::make_shared<LogTransport>(std::move(options));
  }
  return slot;
}

void SetDefaultTransport(std::shared_ptr<LogTransport> transport) {
  sync::MutexLock lock(defaultMutex());
  defaultTransportSlot() = std::move(transport);
}

}  // namespace qz::http
