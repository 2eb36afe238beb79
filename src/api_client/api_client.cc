/*
 * Builds HTTP requests to the service API, sends them and turns the answers into ApiResult values.
 * internal::MakeRequest calls Client::makeRequest, which prepares the body, URL and headers, runs
 * the exchange, checks the status and hands a JSON answer to the decoder; MakeRequest then reports
 * a failure to OnCallError if that is set. A streamed body is either compressed in memory first or
 * passed to the transport as it is. The escaping helpers serve paths and query strings.
 */
#include "api_client/api_client.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/gofmt/quote.h"

namespace qz::api_client {

namespace {

constexpr char kHexUpper[] = "0123456789ABCDEF";

bool unreserved(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

void appendEscaped(std::string& out, char c) {
  // Goes through unsigned char because plain char may be signed: the byte 0xC3 could otherwise
  // give a negative table index. It is written as "%C3".
  const auto b = static_cast<unsigned char>(c);
  out.push_back('%');
  out.push_back(kHexUpper[b >> 4]);
  out.push_back(kHexUpper[b & 0x0f]);
}

// doNotFollowRedirects is the client's answer to every redirect.
std::optional<Error> doNotFollowRedirects(const http::HttpResponse&) {
  return Error("api-client does not follow HTTP redirects");
}

struct DeflateEnd {
  void operator()(z_stream* zs) const { deflateEnd(zs); }
};

// gzipStream compresses everything `body` yields at `level` into one buffer. The stream is
// closed on every way out; its close error is ignored.
Result<std::string> gzipStream(stream& body, int level) {
  // Declared before the level check so that an invalid level closes the stream too.
  struct CloseBody {
    stream& s;
    ~CloseBody() { (void)s.Close(); }
  } closeBody{body};

  int strategy = Z_DEFAULT_STRATEGY;
  // Level -2 asks for Huffman coding without string matching. zlib takes that as a strategy, not a
  // level, so it is translated before the range check, which would reject -2.
  if (level == -2) {
    level = Z_DEFAULT_COMPRESSION;
    strategy = Z_HUFFMAN_ONLY;
  }
  if (level < -1 || level > 9) {
    return Fail("gzip: invalid compression level: " + std::to_string(level));
  }
  z_stream zs{};
  // 15 + 16: a gzip wrapper around the deflate data.
  if (deflateInit2(&zs, level, Z_DEFLATED, 15 + 16, 8, strategy) != Z_OK) {
    return Fail("gzip: cannot start the compressor");
  }
  // Set up only once deflateInit2 has succeeded, so that deflateEnd gets an initialised stream; it
  // then also runs when a read fails.
  const std::unique_ptr<z_stream, DeflateEnd> cleanup(&zs);

  std::string out;
  std::vector<char> in(32 * 1024);
  std::vector<char> chunk(32 * 1024);
  const auto deflateAll = [&](int flush) {
    int rc = Z_OK;
    // A full chunk means deflate may have more to give, so it is called again until some room is
    // left over. By then the input is used up and its buffer can be refilled.
    do {
      zs.next_out = reinterpret_cast<Bytef*>(chunk.data());
      zs.avail_out = static_cast<uInt>(chunk.size());
      rc = deflate(&zs, flush);
      out.append(chunk.data(), chunk.size() - zs.avail_out);
    } while (zs.avail_out == 0 && rc != Z_STREAM_ERROR);
    return rc;
  };
  while (true) {
    auto n = body.Read(std::span<char>(in.data(), in.size()));
    if (!n) {
      return std::unexpected(n.error());
    }
    // Zero bytes means the end of the input, so a reader must not return it while more is to come.
    if (*n == 0) {
      break;
    }
    zs.next_in = reinterpret_cast<Bytef*>(in.data());
    zs.avail_in = static_cast<uInt>(std::min(*n, in.size()));
    deflateAll(Z_NO_FLUSH);
  }
  // Writes out what deflate still holds, then the gzip trailer; an empty body also gives a
  // complete gzip stream.
  deflateAll(Z_FINISH);
  return out;
}

}  // namespace

// ---- request pieces ----

Result<std::size_t> StringReader::Read(std::span<char> buf) {
  // At the end of the text n is 0, which gzipStream, for one, takes as the end of the input.
  const std::size_t n = std::min(buf.size(), text_.size() - offset_);
  std::memcpy(buf.data(), text_.data() + offset_, n);
  offset_ += n;
  return n;
}

namespace internal {

std::string QueryEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (const char c : s) {
    if (unreserved(c)) {
      out.push_back(c);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      appendEscaped(out, c);
    }
  }
  return out;
}

std::string PathEscape(std::string_view s) {
  // These stay as they are within a path segment. "/", "?" and "%" are not among them, so "a/b?"
  // becomes "a%2Fb%3F".
  static constexpr std::string_view kKept = "$&+:=@";
  std::string out;
  out.reserve(s.size());
  for (const char c : s) {
    if (unreserved(c) || kKept.find(c) != std::string_view::npos) {
      out.push_back(c);
    } else {
      appendEscaped(out, c);
    }
  }
  return out;
}

}  // namespace internal

std::string buildQueryString(const Params* params) {
  if (params == nullptr || params->empty()) {
    return "";
  }
  std::string out = "?";
  bool first = true;
  // The pairs a=1 and b="x y" give "?a=1&b=x+y".
  for (const auto& [key, value] : *params) {
    if (!first) {
      out.push_back('&');
    }
    first = false;
    out += internal::QueryEscape(key);
    out.push_back('=');
    out += internal::QueryEscape(value);
  }
  return out;
}

static_assert(std::is_same_v<HeaderFields, http::Header>,
              "a response's header fields are handed over as they are");

// ---- the client ----

Client::Client(std::string token, ClientOptions options)
    : Headers{{"Accept", "application/json"},
              {"Cache-Control", "no-cache, no-store"},
              {"Pragma", "no-cache"},
              {"Authorization", "Bearer " + token},
              {"User-Agent", "orvasta-api-client/" + std::string(libraryVersion)}},
      Agents(*this),
      Events(*this),
      Hosts(*this),
      Metrics(*this),
      Ping(*this),
      Queries(*this),
      http_(std::move(options.Transport), options.Timeout, doNotFollowRedirects),
      token_(std::move(token)),
      baseURI_(std::move(options.BaseURI)) {}

std::shared_ptr<Client> NewClient(std::string token, ClientOptions options) {
  // The services inside the client are built from *this, and AgentsService keeps that address, so
  // the client is constructed in its final place and must not move.
  return std::make_shared<Client>(std::move(token), std::move(options));
}

std::string Client::baseURI() const { return baseURI_ ? *baseURI_ : BaseURI; }

namespace internal {

ApiResult<void> MakeRequest(const Client& client, std::string_view method, std::string_view path,
                            const Params* params, RequestBody body, const Decoder& decode) {
  ApiResult<void> result = client.makeRequest(method, path, params, std::move(body), decode);
  if (result.Err && OnCallError) {
    // The query is cut off before the report: "/hosts/7/agents?binSet=x" is reported as
    // "/hosts/7/agents". Status 0 stands for a call that got no response.
    OnCallError(method, path.substr(0, path.find('?')), *result.Err,
                result.Response ? result.Response->StatusCode : 0);
  }
  return result;
}

}  // namespace internal

ApiResult<void> Client::makeRequest(std::string_view method, std::string_view path,
                                    const Params* params, internal::RequestBody body,
                                    const internal::Decoder& decode) const {
  http::HttpRequest request;
  request.Method = std::string(method);
  std::string contentType = "application/json";
  std::optional<std::string> contentEncoding;

  if (auto* s = std::get_if<stream>(&body)) {
    contentType = s->contentType();
    if (gzipEnabled_ && s->gzipIt()) {
      // Compression reads the source to its end before anything is sent, so a failed read returns
      // here with an error, no response and no request made.
      auto compressed = gzipStream(*s, compressionLevel_.load());
      if (!compressed) {
        return {.Err = compressed.error()};
      }
      request.Body = std::move(*compressed);
      contentEncoding = "gzip";
    } else {
      // The transport closes the body after the exchange, and may do so on more than one way
      // out; the source is closed once.
      request.BodyStream =
          std::make_unique<readOnceCloser>(std::make_unique<stream>(std::move(*s)));
    }
  } else if (auto* json = std::get_if<internal::JsonBody>(&body)) {
    request.Body = std::move(json->text);
    request.Body->push_back('\n');
  }

  request.URL = baseURI() + "/" + ApiVersion + std::string(path) + buildQueryString(params);
  for (const auto& [name, value] : Headers) {
    request.Headers.emplace_back(name, value);
  }
  request.Headers.emplace_back("Content-Type", contentType);
  if (contentEncoding) {
    request.Headers.emplace_back("Content-Encoding", *contentEncoding);
  }
  // Without a record to fill, the response body is of no interest and is not read.
  request.DiscardResponseBody = !decode;

  http::HttpResult sent = http_.Do(std::move(request));
  ApiResult<void> result;
  result.Err = std::move(sent.Err);
  if (!sent.Response) {
    return result;
  }
  // Taken before the status check below can set Err, so that the two kinds of error stay apart: a
  // 404 with a JSON body still reaches the decoder, while a redirect's body does not.
  const bool refused = result.Err.has_value();  // a redirect, refused with the response
  result.Response = ApiResponse{.StatusCode = sent.Response->StatusCode,
                                .Status = std::move(sent.Response->Status),
                                .Header = std::move(sent.Response->Headers),
                                .Body = std::move(sent.Response->Body)};
  if (!result.Err && result.Response->StatusCode > 299) {
    // The reason phrase is the server's text: shown as it is when plain, else quoted.
    result.Err = Error("HTTP Status Code: " + gofmt::ShowBounded(result.Response->Status),
                       ErrorKind::kServerReply);
  }
  if (decode && !refused) {
    // A body that is not JSON leaves the record as it is.
    if (auto doc = internal::ParseJson(result.Response->Body)) {
      decode(*doc);
    }
  }
  return result;
}

}  // namespace qz::api_client
