#include "agents/common/endpoints.h"

#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <utility>

#include <fmt/format.h>

#include "agents/common/addr.h"
#include "core/gofmt/quote.h"
#include "core/strings/strings.h"
#include "log/log.h"

namespace qz::common {
namespace {

// A scored candidate.
struct endpoint {
  Endpoint creds;
  uint32_t score = 0;
};

// Reads a decimal integer with an optional sign, as a user would write a port number.
std::optional<int64_t> parseDecimal(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  uint64_t v = 0;
  const char* end = s.data() + s.size();
  auto [ptr, ec] = std::from_chars(s.data(), end, v);
  if (s.empty() || ec != std::errc() || ptr != end) {
    return std::nullopt;
  }
  constexpr uint64_t kMax = static_cast<uint64_t>(INT64_MAX);
  if (negative) {
    if (v > kMax + 1) {
      return std::nullopt;
    }
    return v == kMax + 1 ? INT64_MIN : -static_cast<int64_t>(v);
  }
  if (v > kMax) {
    return std::nullopt;
  }
  return static_cast<int64_t>(v);
}

bool contains(const std::set<std::string, std::less<>>& set, std::string_view s) {
  return set.find(s) != set.end();
}

// Appends the variations of `e` on host `h` (and on the binding's port) unless `h` was seen.
void addHostVariations(const Endpoint& e, std::string_view name, const std::string& bindPort,
                       std::set<std::string>& seen, std::vector<Endpoint>& out) {
  const std::string port = EndpointValue(e, "port");
  for (const std::string& h : hostVariations(name)) {
    if (!seen.insert(h).second) {
      continue;
    }
    if (!port.empty()) {
      out.push_back(Variation(e, {{"host", h}}));
    }
    if (!bindPort.empty() && bindPort != port) {
      out.push_back(Variation(e, {{"host", h}, {"port", bindPort}}));
    }
  }
}

// `first`, then the values of `rest` that differ from it, in their order.
std::vector<std::string> firstThenOthers(const std::string& first,
                                         const std::vector<std::string>& rest) {
  std::vector<std::string> out{first};
  for (const std::string& x : rest) {
    if (x != first) {
      out.push_back(x);
    }
  }
  return out;
}

// The candidate lists of credentialVariations: the endpoint's own value first when it has
// credentials, then the extra values that differ from it.
std::vector<std::string> withOwn(bool hasCreds, const std::string& own,
                                 const std::vector<std::string>& extra) {
  return hasCreds ? firstThenOthers(own, extra) : extra;
}

}  // namespace

std::string EndpointValue(const Endpoint& e, std::string_view key) {
  const auto it = e.find(std::string(key));
  return it == e.end() ? std::string() : it->second;
}

std::vector<Endpoint> PrioritizedEndpointVariations(const Endpoint& e, std::string_view binding,
                                                    const std::vector<std::string>& users,
                                                    const std::vector<std::string>& passwords) {
  const bool sortOn = !EndpointValue(e, "host").empty() || !EndpointValue(e, "port").empty() ||
                      !EndpointValue(e, "user").empty() || !EndpointValue(e, "pass").empty();
  const bool useBinding = EndpointValue(e, "source") == "environment" && !binding.empty();

  std::vector<endpoint> scored;
  for (const Endpoint& v : EndpointVariations(e, binding)) {
    for (Endpoint& c : credentialVariations(v, users, passwords)) {
      uint32_t score = endpointScoreAPI(e, c);
      if (useBinding) {
        score += endpointScoreBinding(binding, c) * 65536u;
      }
      scored.push_back(endpoint{std::move(c), score});
    }
  }
  if (sortOn) {
    std::stable_sort(scored.begin(), scored.end(),
                     [](const endpoint& a, const endpoint& b) { return a.score > b.score; });
  }
  std::vector<Endpoint> out;
  out.reserve(scored.size());
  for (endpoint& s : scored) {
    out.push_back(std::move(s.creds));
  }
  return out;
}

std::vector<Endpoint> EndpointVariations(const Endpoint& e, std::string_view binding) {
  const std::string host = EndpointValue(e, "host");
  const std::string port = EndpointValue(e, "port");
  std::set<std::string> seen{""};
  std::vector<Endpoint> out;
  if (!host.empty() && !port.empty()) {
    out.push_back(e);
    seen.insert(host);
  }
  const bool several = binding.find(',') != std::string_view::npos;
  for (const hostport& b : parseBindings(binding)) {
    if (several && b.port == "4567") {
      continue;
    }
    addHostVariations(e, host, b.port, seen, out);
    if (!b.port.empty() && b.port != port && !host.empty()) {
      out.push_back(Variation(e, {{"port", b.port}}));
    }
    if (b.host != host) {
      addHostVariations(e, b.host, b.port, seen, out);
    }
  }
  return out;
}

std::vector<std::string> hostVariations(std::string_view name) {
  if (name.empty()) {
    return {};
  }
  if (!contains(hostIsConfusing, name)) {
    return {std::string(name)};
  }
  if (!contains(HostIsLocalhost, name)) {
    return localhost;
  }
  return firstThenOthers(std::string(name), localhost);
}

Endpoint Variation(const Endpoint& e, const Endpoint& overrides) {
  Endpoint out = e;
  for (const auto& [k, v] : overrides) {
    out[k] = v;
  }
  return out;
}

std::vector<hostport> parseBindings(std::string_view binding) {
  static const RE2 hostPortRegex(R"((.*):(\d+))");
  std::vector<hostport> out;
  for (std::string_view part : strings::Split(binding, ",")) {
    hostport hp;
    if (RE2::PartialMatch(part, hostPortRegex, &hp.host, &hp.port)) {
      out.push_back(std::move(hp));
    }
  }
  return out;
}

std::vector<Endpoint> credentialVariations(const Endpoint& v, const std::vector<std::string>& users,
                                           const std::vector<std::string>& passwords) {
  const std::string user = EndpointValue(v, "user");
  const std::string pass = EndpointValue(v, "pass");
  const bool hasCreds = !user.empty() || !pass.empty();
  std::vector<Endpoint> out;
  for (const std::string& u : withOwn(hasCreds, user, users)) {
    for (const std::string& p : withOwn(hasCreds, pass, passwords)) {
      out.push_back(Variation(v, {{"user", u}, {"pass", p}}));
    }
  }
  return out;
}

uint32_t endpointScoreAPI(const Endpoint& e, const Endpoint& c) {
  const std::string eHost = EndpointValue(e, "host");
  const std::string cHost = EndpointValue(c, "host");
  // A configured local or wildcard host says little about which address will answer, so
  // the host terms are small next to the credential terms; otherwise they dominate.
  const uint32_t a = contains(hostIsConfusing, eHost) ? 8 : 256;
  uint32_t score = 0;
  if (EndpointValue(c, "port") == EndpointValue(e, "port")) {
    score += 1;
  }
  if (cHost == eHost) {
    score += a;
  } else if (cHost.find(':') == std::string::npos) {
    score += a / 4;
    if (cHost.find('.') == std::string::npos) {
      score += a / 2;
    }
  }
  if (EndpointValue(c, "user") == EndpointValue(e, "user")) {
    score += 32;
    if (EndpointValue(c, "pass") == EndpointValue(e, "pass")) {
      score += 16;
    }
  } else if (EndpointValue(c, "pass").empty()) {
    score += 16;
  }
  return score;
}

BindingMatch hostPortMatchesBinding(std::string_view binding, std::string_view host,
                                    std::string_view port) {
  const std::optional<int64_t> portValue = parseDecimal(port);
  const bool valid = portValue && *portValue >= 1 && *portValue <= 65535;
  const auto port16 = static_cast<uint16_t>(portValue.value_or(0));
  const std::string_view cmpHost = contains(HostIsLocalhost, host) ? "127.0.0.1" : host;

  BindingMatch any;
  for (std::string_view part : strings::Split(binding, ",")) {
    part = strings::TrimSpace(part);
    if (part.empty()) {
      continue;
    }
    auto [ip, bindPort] = GetIPandPortStr(part);
    if (contains(hostIsConfusing, ip)) {
      ip = "127.0.0.1";
    }
    const bool hostMatches = cmpHost == ip;
    const bool portMatches = port16 == bindPort;
    any.host = any.host || hostMatches;
    any.port = any.port || portMatches;
    if (hostMatches && portMatches) {
      return BindingMatch{true, valid, valid};
    }
  }
  return BindingMatch{any.host, any.port && valid, false};
}

uint32_t endpointScoreBinding(std::string_view binding, const Endpoint& c) {
  const std::string host = EndpointValue(c, "host");
  const BindingMatch m = hostPortMatchesBinding(binding, host, EndpointValue(c, "port"));
  uint32_t score = m.port ? 1 : 0;
  if (!m.host) {
    return score;
  }
  const auto it = std::find(localhost.begin(), localhost.end(), host);
  if (it != localhost.end()) {
    const auto i = static_cast<uint32_t>(it - localhost.begin()) + 1;
    score += 1u << (3 - i + 2);
  } else {
    score += 2;
  }
  if (m.exact) {
    score += 32;
  }
  return score;
}

void PruneEndpoints(std::vector<std::optional<Endpoint>>& list, size_t failed, const Error& err) {
  if (failed >= list.size() || !list[failed]) {
    return;
  }
  const std::string host = EndpointValue(*list[failed], "host");
  const std::string port = EndpointValue(*list[failed], "port");
  bool samePort = false;
  switch (err.Kind()) {
    case ErrorKind::kNetworkDNS:
      log::Debugf("DNS error trying to connect to {}", host);
      break;
    case ErrorKind::kNetworkRefused:
      log::Debugf("Connection refused trying to connecto to {}:{}", host, port);
      samePort = true;
      break;
    default:
      return;
  }
  for (size_t i = failed + 1; i < list.size(); ++i) {
    if (list[i] && EndpointValue(*list[i], "host") == host &&
        (!samePort || EndpointValue(*list[i], "port") == port)) {
      list[i].reset();
    }
  }
}

Endpoint MaskPass(const Endpoint& e) {
  Endpoint out = e;
  for (auto& [key, value] : out) {
    if (!value.empty() && std::ranges::find(kShownKeys, key) == std::end(kShownKeys)) {
      value = "****";
    }
  }
  out["pass"] = EndpointValue(e, "pass").empty() ? "***" : "****";
  return out;
}

std::string WayIn(const Endpoint& e) {
  const std::string socket = EndpointValue(e, "socket");
  if (!socket.empty()) {
    return "unix:" + socket;
  }
  const std::string hostPort = EndpointValue(e, "host") + ":" + EndpointValue(e, "port");
  return EndpointValue(e, "tls") == "true" ? "tls://" + hostPort : hostPort;
}

std::string LoggingDSN(const Endpoint& e) {
  const Endpoint m = MaskPass(e);
  return fmt::format("{}:{}@{}/{}", EndpointValue(m, "user"), EndpointValue(m, "pass"), WayIn(m),
                     EndpointValue(m, "db"));
}

std::string_view ErrorTypeName(const Error& err) {
  switch (err.Kind()) {
    case ErrorKind::kNetwork:
    case ErrorKind::kNetworkDNS:
    case ErrorKind::kNetworkRefused:
    case ErrorKind::kTimeout:
      return "*net.OpError";
    case ErrorKind::kServerReply:
      return "redis.Error";
    case ErrorKind::kPlain:
      break;
  }
  return "*errors.errorString";
}

void LogConnFailure(std::string_view prefix, std::string_view suffix, const Endpoint& e,
                    const Error& err) {
  // The error may be the server's text (an error reply): shown as it is when plain, else quoted.
  log::Warnf("{}{} with {}: {}{}", prefix, LoggingDSN(e), ErrorTypeName(err),
             gofmt::ShowBounded(err.Message()), suffix);
}

void LogConnSuccess(const Endpoint& e, size_t position) {
  if (position == 0) {
    log::Printf("authenticated with creds {}{}", LoggingDSN(e), "");
  } else {
    log::Printf("(variation {}) authenticated with creds {}{}", position, LoggingDSN(e), "");
  }
}

}  // namespace qz::common
