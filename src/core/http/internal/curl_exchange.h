#pragma once

// The adapter between libcurl and the transport: the owning handle types, the one
// translation of curl's error channel into an Error, and the state of one exchange together
// with the callbacks through which curl reads the request body and delivers the response.
// Only the transport includes this.
//
// An Exchange lives on the stack of the task that runs it; curl calls its callbacks on that
// task only. A CurlHandles pair is used by one exchange at a time.

#include <curl/curl.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/error.h"
#include "core/http/message.h"
#include "core/http/proxy.h"

namespace qz::http::internal {

// GlobalInit initialises libcurl once per process.
void GlobalInit();

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

// CurlError is the one translation of curl's error channel (result code, error buffer and
// the operating system's error number) into an Error.
Error CurlError(CURLcode code, const char* errbuf, long osErrno);

// StatusText is the standard reason phrase of a status code, or empty.
std::string_view StatusText(int code);

// SecondsAtLeastOne rounds a span up to whole seconds, at least one, for curl's second-based
// options.
long SecondsAtLeastOne(std::chrono::milliseconds d);

// ProxyURLForCurl is the proxy as curl takes it; SOCKS5 proxies resolve names themselves.
std::string ProxyURLForCurl(const ProxyServer& server);

// One easy handle and the multi handle that drives it, kept together between requests.
struct CurlHandles {
  // The sockets of this pair that curl has open, its cached connections included. curl closes
  // cached connections whenever it likes, also while the pair is destroyed, so this set is
  // declared first: it outlives both handles.
  std::set<curl_socket_t> open;
  std::unique_ptr<CURLM, MultiDeleter> multi;
  std::unique_ptr<CURL, EasyDeleter> easy;
};

// The state of one exchange, shared with curl's callbacks on the calling task.
struct Exchange {
  // Request body.
  std::string_view buffered;
  std::size_t offset = 0;
  Reader* stream = nullptr;
  bool hasBody = false;
  bool bodyDone = false;
  std::optional<Error> readErr;
  // Response.
  bool discard = false;
  bool discarded = false;
  std::size_t maxBody = 0;
  bool tooLarge = false;
  int status = 0;
  std::string statusLine;  // what followed the protocol version
  Header headers;
  bool headersDone = false;
  std::string body;
  std::array<char, CURL_ERROR_SIZE> errbuf{};
  // What the cancellation warnings name, and whether a TLS handshake is part of connecting.
  std::string uri;
  bool tls = false;
  // The sockets curl opened for this exchange. curl reports a connection only once the TLS
  // handshake is done too, so the end of the TCP connect is read from the sockets themselves.
  std::vector<curl_socket_t> sockets;
  std::set<curl_socket_t>* open = nullptr;  // of the handles in use
  // The request's header fields, which curl reads until the exchange ends.
  SlistPtr headerList;

  // tcpConnected says whether one of the sockets of this exchange has a connected peer.
  bool tcpConnected() const;

  // curl callbacks; `self` is the Exchange.
  static std::size_t onHeader(char* data, std::size_t size, std::size_t n, void* self);
  static std::size_t onBody(char* data, std::size_t size, std::size_t n, void* self);
  static std::size_t onRead(char* buf, std::size_t size, std::size_t n, void* self);
  static int onSeek(void* self, curl_off_t offset, int origin);
  static curl_socket_t onOpenSocket(void* self, curlsocktype purpose, curl_sockaddr* address);
  static int onCloseSocket(void* self, curl_socket_t fd);
};

}  // namespace qz::http::internal
