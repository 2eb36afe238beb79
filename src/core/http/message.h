#pragma once

// The HTTP request and response values that pass between the client, the transport and the
// callers: what to send (method, URL, header fields in order, a buffered or a streamed body)
// and what came back (status, header fields under their canonical names, body).
//
// Plain values, owned by whoever holds them. A Reader is used by one task at a time.

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error/error.h"

namespace qz::http {

// Reader is a byte source for a streamed request body. Read fills the front of `buf` and
// returns how many bytes it wrote; 0 means the end. Close releases the source; sources that
// hold nothing to release keep the default. A Reader is used by one task at a time.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual Result<std::size_t> Read(std::span<char> buf) = 0;
  virtual Result<void> Close() { return {}; }
};

// Header holds the fields of a response head under their canonical names, with every value
// in the order received.
using Header = std::map<std::string, std::vector<std::string>>;

// CanonicalHeaderKey capitalises the first letter and every letter after a "-" and lowers
// the others ("x-qz-meta-host-id" -> "X-Qz-Meta-Host-Id"). A name holding a byte that may not
// appear in a header name is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// ValidHeaderFieldName accepts a non-empty token (letters, digits and "!#$%&'*+-.^_`|~"): a
// header field name or a method. ValidHeaderFieldValue refuses control bytes other than tab,
// which could end the field or the head early.
bool ValidHeaderFieldName(std::string_view name);
bool ValidHeaderFieldValue(std::string_view value);

struct HttpRequest {
  std::string Method;  // "GET", "POST", ...; "HEAD" reads no body
  std::string URL;     // absolute http or https URL
  std::vector<std::pair<std::string, std::string>> Headers;  // sent in this order
  // At most one of these: a buffered body, sent with Content-Length, or a streamed one, sent
  // with chunked transfer encoding and closed after the exchange whatever its outcome.
  std::optional<std::string> Body;
  std::unique_ptr<Reader> BodyStream;
  // The caller will not read the response body: the exchange ends as soon as the response
  // head is in, and the connection is dropped rather than drained.
  bool DiscardResponseBody = false;
};

struct HttpResponse {
  int StatusCode = 0;
  std::string Status;  // status code and reason phrase, "404 Not Found"
  Header Headers;
  std::string Body;  // decompressed when the server sent it gzip-encoded

  // The first value of a field, or empty.
  std::string Get(std::string_view name) const;
};

}  // namespace qz::http
