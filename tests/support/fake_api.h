#pragma once

// Stand-ins for the service API in tests.
//
// FakeApi is an HTTP (or HTTPS) server on 127.0.0.1 at a free port that records every request
// it receives (method, path, query, headers, body with gzip undone) and answers with whatever
// the test asks: a status, a body, extra headers, a delay, a redirect, or no answer at all.
// Tests point an API client at BaseURI(); end-to-end tests pass it to the agent as --api-uri.
// AwaitRequest lets a test wait for the n-th request without sleeping.
//
// RawServer speaks bytes rather than HTTP: it records each request as it arrived on the wire
// and answers with canned bytes (a truncated or malformed response), or accepts connections
// and never says anything (a dead server, a server that never completes a TLS handshake).
//
// Both are safe to use from the test's task while their own threads serve requests; each
// belongs to one test and stops when destroyed, releasing requests that are still held.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "support/loopback_listener.h"

namespace qz::testing {

// One request as the fake API received it.
struct RecordedRequest {
  std::string Method;
  std::string Path;                           // as sent, escapes kept
  std::string Query;                          // the raw query, without "?"
  std::map<std::string, std::string> Params;  // the decoded query parameters
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;  // with a gzip Content-Encoding undone

  // The first value of a header field (names compare without case), empty when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

// How the fake API answers one request.
struct FakeReply {
  int Status = 200;
  std::string Body{};
  std::string ContentType = "application/json";
  std::vector<std::pair<std::string, std::string>> Headers{};
  std::chrono::milliseconds Delay{0};  // wait this long before answering
  bool Hang = false;                   // never answer; the connection is held until Stop
};

// A certificate authority and a server certificate it signed for 127.0.0.1 and localhost,
// made at test time and written as PEM files into a directory.
struct TestCertificates {
  std::string CAFile;
  std::string CertFile;
  std::string KeyFile;
  std::string CAPEM;  // the contents of CAFile
};
TestCertificates MakeTestCertificates(const std::string& dir);

class FakeApi {
 public:
  struct Options {
    bool TLS = false;  // serve HTTPS with a certificate signed by a fresh test CA
    int Port = 0;      // listen on this port (to come back where a stopped one was); 0: any
  };

  FakeApi();
  explicit FakeApi(Options options);
  ~FakeApi();
  FakeApi(const FakeApi&) = delete;
  FakeApi& operator=(const FakeApi&) = delete;

  int Port() const { return port_; }
  // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT".
  std::string URL() const;
  // The API base address the agent is given: URL() + "/api".
  std::string BaseURI() const { return URL() + "/api"; }
  // The PEM of the CA that signed the server certificate (TLS only).
  const std::string& CAPEM() const { return certs_.CAPEM; }

  // SetReply answers every later request with `reply`; SetHandler decides per request.
  void SetReply(FakeReply reply);
  void SetHandler(std::function<FakeReply(const RecordedRequest&)> handler);

  std::vector<RecordedRequest> Requests();
  std::size_t RequestCount();
  // AwaitRequest waits until n requests have arrived (n counts from 1) and returns the n-th;
  // nothing when that has not happened within `timeout`.
  std::optional<RecordedRequest> AwaitRequest(
      std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // AwaitEvent waits for an event posted to a path that ends with "/events" whose body
  // contains `text`, among all requests so far and those to come within `timeout`, and returns
  // its body; nothing when none came.
  std::optional<std::string> AwaitEvent(
      std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // Stop releases held requests and stops serving. The destructor calls it.
  void Stop();

 private:
  struct Server;

  FakeReply handle(RecordedRequest request);

  std::string dir_;
  TestCertificates certs_;
  bool tls_ = false;
  int port_ = 0;
  std::unique_ptr<Server> server_;
  std::thread thread_;

  std::mutex mu_;
  std::condition_variable changed_;        // a request arrived, or stopping_ was set
  std::vector<RecordedRequest> requests_;  // guarded by mu_
  std::function<FakeReply(const RecordedRequest&)> handler_;  // guarded by mu_
  bool stopping_ = false;                                     // guarded by mu_
};

// A TCP server on 127.0.0.1 at a free port that deals in raw bytes, one connection at a time.
class RawServer {
 public:
  enum class Mode {
    kReplyAndClose,  // read the request, write the reply bytes, close
    kReplyAndHold,   // read the request, write the reply bytes, keep the connection open
    kSilent,         // accept and hold the connection without reading or writing
  };

  explicit RawServer(Mode mode, std::string reply = "");
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  int Port() const { return port_; }
  std::string URL(std::string_view scheme = "http") const;

  // The requests read so far, each as its bytes on the wire (head and body).
  std::vector<std::string> Requests();
  // AwaitConnections waits until n connections have been accepted.
  bool AwaitConnections(std::size_t n,
                        std::chrono::milliseconds timeout = std::chrono::seconds(30));
  std::optional<std::string> AwaitRequest(
      std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(30));

 private:
  void serve();
  std::optional<std::string> readRequest(int fd);

  Mode mode_;
  std::string reply_;
  LoopbackListener listener_;
  int port_ = 0;
  std::thread thread_;
  std::vector<int> held_;  // used by the server thread only

  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> requests_;  // guarded by mu_
  std::size_t connections_ = 0;        // guarded by mu_
};

// Gunzip undoes gzip (or zlib) compression; nothing when the bytes are not compressed data.
std::optional<std::string> Gunzip(std::string_view compressed);

}  // namespace qz::testing
