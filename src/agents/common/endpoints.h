#pragma once

// Endpoint variations: from the connection parameters an agent was given (stored credentials
// or its built-in default) and the addresses the database server is known to listen on, the
// list of candidate parameters worth trying, best first. Host names are varied among the
// equivalent local addresses, ports among the known bindings, and the password between the
// given one and none. Candidates are scored by how closely they match what was configured
// (and, for credentials found in the server's environment, how closely they match a
// binding), and a failed attempt can prune later candidates that cannot work either.
//
// Also here: the only ways endpoint credentials reach a log line (MaskPass, LoggingDSN) and
// the log lines of connection attempts.
//
// Everything is a pure function of its arguments apart from the log lines; safe to call from
// any task. Lists and dictionaries belong to the caller.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/error.h"

namespace qz::common {

// Endpoint holds connection parameters under the keys "host", "port", "user", "pass", "db" and
// "source" (where stored credentials came from; "environment" means found in the server's
// environment), and, for servers reached another way, "socket" (the path of the server's Unix
// socket), "tls" ("true" to speak TLS) and the TLS files and name ("tls-ca-file",
// "tls-cert-file", "tls-key-file", "tls-server-name"). Absent keys read as empty; other keys
// are carried along unchanged.
using Endpoint = std::map<std::string, std::string>;

// The keys of stored credentials that make up a connection, in the order the service documents
// them; "source" comes from the answer's header, not its body.
inline constexpr std::string_view kCredentialKeys[] = {
    "host", "port", "pass", "user", "db", "socket", "tls", "tls-ca-file", "tls-cert-file",
    "tls-key-file", "tls-server-name"};

// The keys whose values are not secret and are shown as they are wherever an endpoint is
// shown (a key file's path, never its content). "pass" and every key not named here may hold a
// secret and are masked.
inline constexpr std::string_view kShownKeys[] = {
    "host", "port", "user", "db", "source", "socket", "tls", "tls-ca-file", "tls-cert-file",
    "tls-key-file", "tls-server-name"};

// EndpointValue reads a key, empty when absent.
std::string EndpointValue(const Endpoint& e, std::string_view key);

// Hosts that do not name one reachable address: wildcards and local names.
inline const std::set<std::string, std::less<>> hostIsConfusing = {
    "localhost", "127.0.0.1", "0.0.0.0", "%", "'%'", "[::]", "::1", "[::1]", "::", "0"};

// Names of the local host itself.
inline const std::set<std::string, std::less<>> HostIsLocalhost = {"localhost", "127.0.0.1", "::1"};

// The local addresses tried in place of a local or wildcard host, in this order.
inline const std::vector<std::string> localhost = {"127.0.0.1", "::1", "localhost"};

// PrioritizedEndpointVariations is the list of candidates to try for `e` given the binding
// text (addresses separated by ","), best first. Each endpoint variation is combined with
// every credential variation (see credentialVariations). Candidates are sorted by score,
// highest first, keeping generation order among equal scores, unless `e` has no host, port,
// user or password at all. The binding score counts only for credentials from the server's
// environment.
std::vector<Endpoint> PrioritizedEndpointVariations(const Endpoint& e, std::string_view binding,
                                                    const std::vector<std::string>& users,
                                                    const std::vector<std::string>& passwords);

// EndpointVariations is `e` itself (when it has a host and a port) followed by variations of
// its host among equivalent local names and of its port among the bindings' ports. A binding
// on port 4567 is ignored when the binding text lists more than one address. Without bindings
// the list holds at most `e`.
std::vector<Endpoint> EndpointVariations(const Endpoint& e, std::string_view binding);

// The steps of the variations and the scores, exposed for tests.

// hostVariations: [name] for an ordinary host; a local name followed by the other local
// addresses; the local addresses for a wildcard; nothing for an empty name.
std::vector<std::string> hostVariations(std::string_view name);

// Variation copies `e` and sets the overrides.
Endpoint Variation(const Endpoint& e, const Endpoint& overrides);

struct hostport {
  std::string host;
  std::string port;

  friend bool operator==(const hostport&, const hostport&) = default;
};

// parseBindings splits the binding text at "," and reads each part as host ":" port (the
// port is the digits after the last such colon); parts without a port are dropped.
std::vector<hostport> parseBindings(std::string_view binding);

// credentialVariations combines every user (the endpoint's own first when it has a user or a
// password, then the extra ones that differ) with every password (likewise).
std::vector<Endpoint> credentialVariations(const Endpoint& v, const std::vector<std::string>& users,
                                           const std::vector<std::string>& passwords);

// endpointScoreAPI scores how closely candidate `c` matches the configured endpoint `e`. The
// host term outweighs the credential terms unless the configured host is a local or wildcard
// name, where any local address will do and matching credentials decide.
uint32_t endpointScoreAPI(const Endpoint& e, const Endpoint& c);

// endpointScoreBinding scores how closely candidate `c` matches the binding text: 1 for the
// port, 16/8/4 for a matching 127.0.0.1/::1/localhost (2 for another matching host), 32 more
// when one binding matches both.
uint32_t endpointScoreBinding(std::string_view binding, const Endpoint& c);

struct BindingMatch {
  bool host = false;
  bool port = false;
  bool exact = false;

  friend bool operator==(const BindingMatch&, const BindingMatch&) = default;
};

// hostPortMatchesBinding tells whether the host matches any binding, the port matches any
// binding (and is a valid port), and one binding matches both (with a valid port). Local and
// wildcard addresses compare as 127.0.0.1.
BindingMatch hostPortMatchesBinding(std::string_view binding, std::string_view host,
                                    std::string_view port);

// PruneEndpoints empties the later slots of `list` that cannot work after candidate `failed`
// failed with `err`: on a failed name look-up every later candidate with the same host, on a
// refused connection every later candidate with the same host and port. Emptied slots stay
// in place; the caller skips them. Other errors prune nothing.
void PruneEndpoints(std::vector<std::optional<Endpoint>>& list, size_t failed, const Error& err);

// MaskPass returns a copy whose "pass" is "****" when it was set and "***" when it was empty;
// the value of any other key that is not in kShownKeys is "****" when it was set.
Endpoint MaskPass(const Endpoint& e);

// WayIn is how the endpoint reaches the server: "unix:PATH" for a socket, "tls://HOST:PORT"
// for TLS, else "HOST:PORT".
std::string WayIn(const Endpoint& e);

// LoggingDSN is "user:pass@WAYIN/db" (so "user:pass@host:port/db" over plain TCP) with the
// password masked as MaskPass does. There is deliberately no clear-text form: the text exists
// to be logged.
std::string LoggingDSN(const Endpoint& e);

// ErrorTypeName names the kind of an error in connection log lines: "*net.OpError" for
// network failures and time-outs, "redis.Error" for error replies of the server,
// "*errors.errorString" for anything else.
std::string_view ErrorTypeName(const Error& err);

// LogConnFailure logs at WARN: prefix, LoggingDSN, " with ", ErrorTypeName, ": ", the error's
// text, suffix.
void LogConnFailure(std::string_view prefix, std::string_view suffix, const Endpoint& e,
                    const Error& err);

// LogConnSuccess logs at INFO "authenticated with creds DSN", with "(variation N) " in front
// for a candidate other than the first.
void LogConnSuccess(const Endpoint& e, size_t position);

}  // namespace qz::common
