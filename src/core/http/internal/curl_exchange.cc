/*
 * Holds the callbacks through which curl drives one HTTP exchange, along with helpers that
 * translate errors, statuses, time-outs and proxies. Curl passes the Exchange back as an untyped
 * pointer; the callbacks collect the response head and body in it and feed the request body from
 * it. Curl itself learns only of success or abort, so flags and a stored error in the Exchange
 * record why a callback stopped. Socket numbers are kept both per exchange and in a shared set of
 * open ones, and tcpConnected compares the two.
 */
#include "core/http/internal/curl_exchange.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "core/fd/unique_fd.h"
#include "core/http/internal/text.h"
#include "core/strings/strings.h"

namespace qz::http::internal {

void GlobalInit() {
  // Concurrent first callers wait here until the initialisation has finished, so none goes on with
  // curl half set up.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Error CurlError(CURLcode code, const char* errbuf, long osErrno) {
  // The error buffer usually says more than the generic text for the code, which serves only when
  // the buffer is null or empty.
  std::string message = errbuf != nullptr && errbuf[0] != '\0' ? errbuf : curl_easy_strerror(code);
  ErrorKind kind = ErrorKind::kNetwork;
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      kind = ErrorKind::kNetworkDNS;
      break;
    case CURLE_COULDNT_CONNECT:
      // Curl reports one code for several connect failures; only the system's errno singles out a
      // refusal.
      kind = osErrno == ECONNREFUSED ? ErrorKind::kNetworkRefused : ErrorKind::kNetwork;
      break;
    case CURLE_OPERATION_TIMEDOUT:
      kind = ErrorKind::kTimeout;
      break;
    default:
      break;
  }
  return Error(std::move(message), kind);
}

std::string_view StatusText(int code) {
  switch (code) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 413:
      return "Request Entity Too Large";
    case 415:
      return "Unsupported Media Type";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      // An unlisted code, such as 418, yields an empty text rather than an error.
      return "";
  }
}

long SecondsAtLeastOne(std::chrono::milliseconds d) {
  // Rounds up, so 1001 ms becomes 2 s and a limit is not shortened; zero and negative spans become
  // 1 s.
  return std::max<long>(1, static_cast<long>((d.count() + 999) / 1000));
}

std::string ProxyURLForCurl(const ProxyServer& server) {
  // With socks5h the proxy resolves the target's name; plain socks5 would have curl resolve it
  // locally.
  const std::string scheme = server.Scheme == "socks5" ? "socks5h" : server.Scheme;
  const bool v6 = server.Host.find(':') != std::string::npos;
  return scheme + "://" + (v6 ? "[" + server.Host + "]" : server.Host) + ":" +
         std::to_string(server.Port);
}

bool Exchange::tcpConnected() const {
  for (const curl_socket_t fd : sockets) {
    if (open->count(fd) == 0) {
      continue;  // closed since, and the number possibly reused elsewhere
    }
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    // Succeeds only for a socket that has a peer, so one still connecting does not count. One
    // connected socket is enough.
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0) {
      return true;
    }
  }
  return false;
}
curl_socket_t Exchange::onOpenSocket(void* self, curlsocktype, curl_sockaddr* address) {
  auto* ex = static_cast<Exchange*>(self);
  // Close-on-exec is set as the socket is created, leaving no moment in which a child process
  // could inherit it.
  const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd < 0) {
    return CURL_SOCKET_BAD;
  }
  ex->sockets.push_back(fd);
  ex->open->insert(fd);
  return fd;
}

// Called with the open-socket set of the handles, which outlives every connection.
int Exchange::onCloseSocket(void* open, curl_socket_t fd) {
  // Erased before the close, because the system may hand the number out again as soon as it is
  // closed.
  static_cast<std::set<curl_socket_t>*>(open)->erase(fd);
  return fd::UniqueFd(fd).Close();
}

std::size_t Exchange::onHeader(char* data, std::size_t size, std::size_t n, void* self) {
  auto* ex = static_cast<Exchange*>(self);
  // Curl takes any return value other than this length as a failure, so ignored lines return it
  // too.
  const std::size_t length = size * n;
  std::string_view line(data, length);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
    line.remove_suffix(1);
  }
  if (line.starts_with("HTTP/")) {
    // A new head: an interim 1xx one, or the final one.
    ex->headers.clear();
    ex->headersDone = false;
    // Stays 0 unless the code is exactly three characters that parse in full: "HTTP/1.1 200 OK"
    // leaves "200 OK" in rest and sets 200.
    ex->status = 0;
    const std::size_t space = line.find(' ');
    std::string_view rest =
        space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
    while (!rest.empty() && rest.front() == ' ') {
      rest.remove_prefix(1);
    }
    while (!rest.empty() && rest.back() == ' ') {
      rest.remove_suffix(1);
    }
    int code = 0;
    const std::string_view digits = rest.substr(0, rest.find(' '));
    const auto result = std::from_chars(digits.data(), digits.data() + digits.size(), code);
    if (digits.size() == 3 && result.ec == std::errc() &&
        result.ptr == digits.data() + digits.size()) {
      ex->status = code;
    }
    ex->statusLine = std::string(rest);
    return length;
  }
  if (ex->headersDone) {
    return length;  // trailers of a chunked body
  }
  if (line.empty()) {
    // The blank line after an interim head such as 100 leaves headersDone false, since another
    // head follows. 101 counts as final because no further HTTP head comes after it.
    if (ex->status >= 200 || ex->status == 101) {
      ex->headersDone = true;
    }
    return length;
  }
  const std::size_t colon = line.find(':');
  // A line starting with a blank continues the previous field in the old folded form; it is
  // dropped, not joined to that field's value.
  if (colon == std::string_view::npos || line.front() == ' ' || line.front() == '\t') {
    return length;
  }
  // Repeated fields keep each value, in order of arrival, under the one canonical key.
  ex->headers[CanonicalHeaderKey(line.substr(0, colon))].emplace_back(
      strings::TrimSpace(line.substr(colon + 1)));
  return length;
}

std::size_t Exchange::onBody(char* data, std::size_t size, std::size_t n, void* self) {
  auto* ex = static_cast<Exchange*>(self);
  const std::size_t length = size * n;
  if (ex->discard) {
    ex->discarded = true;
    return 0;  // ends the exchange; the caller wanted the head only
  }
  // Checked before appending, so body never grows past maxBody: with a limit of 10 and 8 bytes
  // held, 2 more fit, while a chunk of 3 is refused whole.
  if (ex->body.size() + length > ex->maxBody) {
    ex->tooLarge = true;
    return 0;
  }
  ex->body.append(data, length);
  return length;
}

std::size_t Exchange::onRead(char* buf, std::size_t size, std::size_t n, void* self) {
  auto* ex = static_cast<Exchange*>(self);
  const std::size_t length = size * n;
  if (ex->stream != nullptr) {
    auto got = ex->stream->Read(std::span<char>(buf, length));
    if (!got) {
      // Curl will report only an aborted transfer, so the stream's own error is kept here.
      ex->readErr = got.error();
      return CURL_READFUNC_ABORT;
    }
    // A read of zero bytes is the end of the stream, and returning 0 tells curl the same.
    if (*got == 0) {
      ex->bodyDone = true;
    }
    return std::min(*got, length);
  }
  // The subtraction cannot wrap, as offset stays within the buffer: k is capped here and onSeek
  // rejects larger offsets.
  const std::size_t k = std::min(length, ex->buffered.size() - ex->offset);
  std::memcpy(buf, ex->buffered.data() + ex->offset, k);
  ex->offset += k;
  if (ex->offset == ex->buffered.size()) {
    ex->bodyDone = true;
  }
  return k;
}

int Exchange::onSeek(void* self, curl_off_t offset, int origin) {
  auto* ex = static_cast<Exchange*>(self);
  // A streamed body cannot be sent twice; a buffered one can, when curl retries on a fresh
  // connection after a kept-alive one turned out closed.
  if (ex->stream != nullptr || origin != SEEK_SET || offset < 0 ||
      static_cast<std::size_t>(offset) > ex->buffered.size()) {
    return CURL_SEEKFUNC_CANTSEEK;
  }
  ex->offset = static_cast<std::size_t>(offset);
  // Recomputed because a rewind to 0 makes a finished body unfinished again, unless it is empty.
  ex->bodyDone = ex->offset == ex->buffered.size();
  return CURL_SEEKFUNC_OK;
}

}  // namespace qz::http::internal
