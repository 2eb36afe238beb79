#pragma once

// Certificates for TLS tests, made fresh by the test (P-256 keys, PEM files) in a temporary
// directory of their own, removed with the object:
//   ca.pem              the test CA
//   server.pem/.key     signed by the CA for localhost, 127.0.0.1 and ::1, valid now
//   client.pem/.key     a client certificate signed by the CA
//   expired.pem/.key    like server, but its validity ended a day ago
//   wrongname.pem/.key  signed by the CA for elsewhere.invalid only
//   otherca.pem         a CA that signed none of them
// Not safe for concurrent use; one test owns the directory.

#include <string>
#include <vector>

namespace qz::testing {

class TestCerts {
 public:
  // Makes the files; throws std::runtime_error when it cannot.
  TestCerts();
  ~TestCerts();
  TestCerts(const TestCerts&) = delete;
  TestCerts& operator=(const TestCerts&) = delete;

  // The path of one of the files above.
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  const std::string& Dir() const { return dir_; }

  // The arguments of a redis-server that speaks TLS with the certificate `leaf` ("server",
  // "expired", "wrongname") and trusts the test CA for client certificates, which it asks for
  // when `authClients`.
  std::vector<std::string> ServerArgs(const std::string& leaf = "server",
                                      bool authClients = false) const;

 private:
  std::string dir_;
};

}  // namespace qz::testing
