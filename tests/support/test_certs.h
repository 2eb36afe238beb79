#pragma once

// Certificates for TLS tests, made fresh by the test (P-256 keys, PEM files) in a directory
// of its own:
//   ca.pem              the test CA
//   server.pem/.key     signed by the CA for localhost, 127.0.0.1 and ::1, valid now
//   client.pem/.key     a client certificate signed by the CA
//   expired.pem/.key    like server, but its validity ended a day ago
//   wrongname.pem/.key  signed by the CA for elsewhere.invalid only
//   otherca.pem         a CA that signed none of them
// Not safe for concurrent use; one test owns the directory.

#include <string>

namespace qz::testing {

class TestCerts {
 public:
  // Makes the files in `dir`, which must exist; throws std::runtime_error when it cannot.
  explicit TestCerts(std::string dir);

  // The path of one of the files above.
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

 private:
  std::string dir_;
};

}  // namespace qz::testing
