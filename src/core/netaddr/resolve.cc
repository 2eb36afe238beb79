/*
 * Turns getaddrinfo's linked list into owned Address values. Lookup refuses text holding a NUL
 * byte, calls the resolver and copies out the entries that fit; Resolve hands that call, or the
 * caller's replacement for it, to the blocking pool and awaits the answer.
 */
#include "core/netaddr/resolve.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include "core/fd/io.h"

namespace qz::netaddr {
namespace {

struct AddrInfoDeleter {
  void operator()(addrinfo* list) const { ::freeaddrinfo(list); }
};

bool holdsNul(const std::optional<std::string>& text) {
  return text && text->find('\0') != std::string::npos;
}

// An absent text becomes a null pointer, which getaddrinfo takes as not given; with both host and
// service absent it fails with EAI_NONAME.
const char* cText(const std::optional<std::string>& text) {
  return text ? text->c_str() : nullptr;
}

}  // namespace

std::string Address::HostText() const {
  char buf[NI_MAXHOST];
  if (::getnameinfo(Sockaddr(), len, buf, sizeof buf, nullptr, 0, NI_NUMERICHOST) != 0) {
    return "";
  }
  return buf;
}

LookupResult Lookup(const Query& query) {
  if (holdsNul(query.host)) {
    return std::unexpected(LookupError{.code = EAI_NONAME, .reason = "invalid host name"});
  }
  if (holdsNul(query.service)) {
    return std::unexpected(LookupError{.code = EAI_SERVICE, .reason = ::gai_strerror(EAI_SERVICE)});
  }
  addrinfo hints{};
  hints.ai_family = query.family;
  hints.ai_socktype = query.socktype;
  hints.ai_flags = query.flags;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(cText(query.host), cText(query.service), &hints, &found);
  if (rc != 0) {
    // Saved first, since later calls may change errno.
    const int err = errno;
    return std::unexpected(LookupError{
        .code = rc, .reason = rc == EAI_SYSTEM ? fd::ErrnoText(err) : ::gai_strerror(rc)});
  }
  // Frees the list on every way out, also when growing the vector throws.
  const std::unique_ptr<addrinfo, AddrInfoDeleter> list(found);
  Addresses out;
  for (const addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
    // A longer address would overrun storage in the memcpy below; if every entry is skipped, the
    // answer becomes EAI_NODATA.
    if (ai->ai_addr == nullptr || ai->ai_addrlen > sizeof(sockaddr_storage)) {
      continue;
    }
    Address& a = out.emplace_back();
    std::memcpy(&a.storage, ai->ai_addr, ai->ai_addrlen);
    a.len = ai->ai_addrlen;
    a.family = ai->ai_family;
    a.socktype = ai->ai_socktype;
    a.protocol = ai->ai_protocol;
  }
  if (out.empty()) {
    return std::unexpected(LookupError{.code = EAI_NODATA, .reason = ::gai_strerror(EAI_NODATA)});
  }
  return out;
}

loop::Task<LookupResult> Resolve(loop::Loop& loop, loop::BlockingPool& pool, Query query,
                                 LookupFunc lookup) {
  // Calling an empty std::function would throw std::bad_function_call.
  if (!lookup) {
    lookup = &Lookup;
  }
  co_return co_await loop::RunBlocking(
      loop, pool, [](const LookupFunc& f, const Query& q) { return f(q); }, std::move(lookup),
      std::move(query));
}

}  // namespace qz::netaddr
