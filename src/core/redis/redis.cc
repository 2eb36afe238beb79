#include "core/redis/redis.h"

#include <hiredis/hiredis.h>
#include <sys/time.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <new>
#include <optional>
#include <utility>

#include <fmt/format.h>

namespace qz::redis {
namespace {

struct ContextDeleter {
  void operator()(redisContext* c) const { redisFree(c); }
};
using ContextPtr = std::unique_ptr<redisContext, ContextDeleter>;

struct ReplyDeleter {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};

timeval toTimeval(std::chrono::milliseconds d) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(d.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
  return tv;
}

std::string lower(std::string s) {
  for (char& ch : s) {
    ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  }
  return s;
}

// Translates hiredis's error channel (the Debian 12 library speaks the classic protocol
// only, which is all the agent asks for) into an Error. Dial failures read like
// "dial tcp 127.0.0.1:6380: connect: connection refused" and "dial tcp: lookup nosuchhost: Name
// or service not known"; later I/O failures like "read tcp 127.0.0.1:6380: ...".
Error contextError(const redisContext* c, std::string_view op, std::string_view address,
                   std::string_view host) {
  const std::string text = c->errstr;
  switch (c->err) {
    case REDIS_ERR_IO: {
      const int e = errno;
      if (e == ECONNREFUSED || text == std::strerror(ECONNREFUSED)) {
        return Error(fmt::format("{} tcp {}: connect: connection refused", op, address),
                     ErrorKind::kNetworkRefused);
      }
      if (e == EAGAIN || e == ETIMEDOUT || e == EINPROGRESS) {
        return Error(fmt::format("{} tcp {}: i/o timeout", op, address), ErrorKind::kTimeout);
      }
      return Error(fmt::format("{} tcp {}: {}", op, address, lower(text)), ErrorKind::kNetwork);
    }
    case REDIS_ERR_EOF:
      return Error("EOF", ErrorKind::kNetwork);
    case REDIS_ERR_OTHER:
      if (op == "dial") {
        // hiredis reports failed name look-ups (and little else) this way while connecting.
        return Error(fmt::format("dial tcp: lookup {}: {}", host, text), ErrorKind::kNetworkDNS);
      }
      return Error(fmt::format("{} tcp {}: {}", op, address, text), ErrorKind::kNetwork);
    default:
      return Error(fmt::format("{} tcp {}: {}", op, address, text), ErrorKind::kNetwork);
  }
}

Reply convert(const redisReply* r) {
  Reply out;
  switch (r->type) {
    case REDIS_REPLY_STRING:
      out.type = Reply::Type::kString;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_STATUS:
      out.type = Reply::Type::kStatus;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_INTEGER:
      out.type = Reply::Type::kInteger;
      out.integer = r->integer;
      break;
    case REDIS_REPLY_NIL:
      out.type = Reply::Type::kNil;
      break;
    case REDIS_REPLY_ARRAY:
      out.type = Reply::Type::kArray;
      out.elements.reserve(r->elements);
      for (size_t i = 0; i < r->elements; ++i) {
        out.elements.push_back(convert(r->element[i]));
      }
      break;
    default:
      out.type = Reply::Type::kOther;
      if (r->str != nullptr) {
        out.str.assign(r->str, r->len);
      }
      break;
  }
  return out;
}

// A reply read off the wire as the agent sees it: an error reply is an error, anything else a
// value.
Result<Reply> fromWire(const redisReply* r) {
  if (r->type == REDIS_REPLY_ERROR) {
    return Fail(std::string(r->str, r->len), ErrorKind::kServerReply);
  }
  return convert(r);
}

struct ReaderDeleter {
  void operator()(redisReader* r) const { redisReaderFree(r); }
};

// hiredis makes room for every element a list announces before any of them arrives, so a
// reply announcing a few hundred million elements would claim gigabytes at once. The agent's
// own commands get lists of a few hundred; a longer one breaks the read instead.
constexpr int kMaxListElements = 1 << 20;

// The length of the list refused last on this task, for the error text (0: none).
thread_local int refusedListLength = 0;

// hiredis's own reply builders.
const redisReplyObjectFunctions& stockFunctions() {
  static const redisReplyObjectFunctions stock = [] {
    std::unique_ptr<redisReader, ReaderDeleter> r(redisReaderCreate());
    if (!r) {
      throw std::bad_alloc();
    }
    return *r->fn;
  }();
  return stock;
}

void* boundedArray(const redisReadTask* task, int elements) {
  if (elements > kMaxListElements) {
    refusedListLength = elements;
    return nullptr;  // the reader fails the read
  }
  return stockFunctions().createArray(task, elements);
}

// The reply builders of every reader of ours: hiredis's, with lists bounded.
redisReplyObjectFunctions* boundedFunctions() {
  static redisReplyObjectFunctions bounded = [] {
    redisReplyObjectFunctions f = stockFunctions();
    f.createArray = boundedArray;
    return f;
  }();
  return &bounded;
}

// The error of a read that failed because of the bound, if that was the cause.
std::optional<Error> refusedList(std::string_view prefix) {
  const int length = std::exchange(refusedListLength, 0);
  if (length == 0) {
    return std::nullopt;
  }
  return Error(fmt::format("{}reply list of {} elements is longer than {}", prefix, length,
                           kMaxListElements),
               ErrorKind::kNetwork);
}

class TcpConn : public Conn {
 public:
  TcpConn(ContextPtr ctx, std::string address, std::string host)
      : ctx_(std::move(ctx)), address_(std::move(address)), host_(std::move(host)) {}

  Result<Reply> Do(std::string_view command,
                   std::initializer_list<std::string_view> args) override {
    if (err_) {
      return Fail(*err_);
    }
    std::vector<const char*> argv;
    std::vector<size_t> argvlen;
    argv.reserve(args.size() + 1);
    argvlen.reserve(args.size() + 1);
    argv.push_back(command.data());
    argvlen.push_back(command.size());
    for (std::string_view a : args) {
      argv.push_back(a.data());
      argvlen.push_back(a.size());
    }
    errno = 0;
    refusedListLength = 0;
    std::unique_ptr<redisReply, ReplyDeleter> reply(static_cast<redisReply*>(
        redisCommandArgv(ctx_.get(), static_cast<int>(argv.size()), argv.data(), argvlen.data())));
    if (!reply) {
      auto refused = refusedList(fmt::format("read tcp {}: ", address_));
      err_ = refused ? *refused : contextError(ctx_.get(), "read", address_, host_);
      return Fail(*err_);
    }
    return fromWire(reply.get());
  }

  std::optional<Error> Err() const override { return err_; }

 private:
  ContextPtr ctx_;
  const std::string address_;
  const std::string host_;
  std::optional<Error> err_;
};

class FailedConn : public Conn {
 public:
  explicit FailedConn(Error error) : err_(std::move(error)) {}
  Result<Reply> Do(std::string_view, std::initializer_list<std::string_view>) override {
    return Fail(err_);
  }
  std::optional<Error> Err() const override { return err_; }

 private:
  Error err_;
};

}  // namespace

Result<std::string> String(const Result<Reply>& reply) {
  if (!reply) {
    return Fail(reply.error());
  }
  switch (reply->type) {
    case Reply::Type::kString:
    case Reply::Type::kStatus:
      return reply->str;
    case Reply::Type::kNil:
      return Fail("nil returned");
    default:
      return Fail("unexpected reply type for a text");
  }
}

Result<std::vector<std::string>> Strings(const Result<Reply>& reply) {
  if (!reply) {
    return Fail(reply.error());
  }
  if (reply->type == Reply::Type::kNil) {
    return Fail("nil returned");
  }
  if (reply->type != Reply::Type::kArray) {
    return Fail("unexpected reply type for a list of texts");
  }
  std::vector<std::string> out;
  out.reserve(reply->elements.size());
  for (const Reply& e : reply->elements) {
    if (e.type == Reply::Type::kString) {
      out.push_back(e.str);
    } else if (e.type == Reply::Type::kNil) {
      out.emplace_back();
    } else {
      return Fail("unexpected element type in a list of texts");
    }
  }
  return out;
}

Result<Reply> ReadReply(std::string_view bytes) {
  std::unique_ptr<redisReader, ReaderDeleter> reader(
      redisReaderCreateWithFunctions(boundedFunctions()));
  if (!reader) {
    return Fail("out of memory");
  }
  if (redisReaderFeed(reader.get(), bytes.data(), bytes.size()) != REDIS_OK) {
    return Fail(std::string("protocol error: ") + reader->errstr);
  }
  void* raw = nullptr;
  refusedListLength = 0;
  if (redisReaderGetReply(reader.get(), &raw) != REDIS_OK) {
    if (auto refused = refusedList("protocol error: ")) {
      return Fail(*refused);
    }
    return Fail(std::string("protocol error: ") + reader->errstr);
  }
  std::unique_ptr<redisReply, ReplyDeleter> reply(static_cast<redisReply*>(raw));
  if (!reply) {
    return Fail("EOF", ErrorKind::kNetwork);
  }
  return fromWire(reply.get());
}

Result<std::unique_ptr<Conn>> Dial(std::string_view address, const DialOptions& options) {
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    return Fail(fmt::format("dial tcp {}: missing port in address", address), ErrorKind::kNetwork);
  }
  std::string host(address.substr(0, colon));
  const std::string port(address.substr(colon + 1));
  int portNumber = 0;
  for (char ch : port) {
    if (ch < '0' || ch > '9' || portNumber > 65535) {
      portNumber = -1;
      break;
    }
    portNumber = portNumber * 10 + (ch - '0');
  }
  if (port.empty() || portNumber < 0 || portNumber > 65535) {
    return Fail(fmt::format("dial tcp: address {}: invalid port", address), ErrorKind::kNetwork);
  }
  // hiredis wants a bare IPv6 address; accept the bracketed form too.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  const timeval connectTimeout = toTimeval(options.connectTimeout);
  errno = 0;
  ContextPtr ctx(redisConnectWithTimeout(host.c_str(), portNumber, connectTimeout));
  if (!ctx) {
    return Fail("EOF", ErrorKind::kNetwork);
  }
  const std::string addr(address);
  if (ctx->err != 0) {
    return Fail(contextError(ctx.get(), "dial", addr, host));
  }
  // hiredis applies one time-out to reads and writes; the two are configured separately for
  // callers, so use the larger of them.
  ctx->reader->fn = boundedFunctions();
  const timeval ioTimeout = toTimeval(std::max(options.readTimeout, options.writeTimeout));
  if (redisSetTimeout(ctx.get(), ioTimeout) != REDIS_OK) {
    return Fail(contextError(ctx.get(), "dial", addr, host));
  }
  return std::unique_ptr<Conn>(std::make_unique<TcpConn>(std::move(ctx), addr, std::move(host)));
}

std::unique_ptr<Conn> ErrorConn(Error error) {
  return std::make_unique<FailedConn>(std::move(error));
}

Result<Reply> Pooled::Do(std::string_view command, std::initializer_list<std::string_view> args) {
  if (!conn_) {
    return Fail("connection released");
  }
  return conn_->Do(command, args);
}

std::optional<Error> Pooled::Err() const {
  return conn_ ? conn_->Err() : std::optional<Error>(Error("connection released"));
}

void Pooled::Release() {
  if (!conn_) {
    return;
  }
  if (pool_ != nullptr && !conn_->Err()) {
    pool_->put(std::move(conn_));
  }
  conn_.reset();
}

Pool::Pool(DialFunc dial, TestFunc testOnBorrow, PoolOptions options, clock::Clock& clk)
    : dial_(std::move(dial)), test_(std::move(testOnBorrow)), options_(options), clock_(clk) {}

Pool::~Pool() { Close(); }

std::unique_ptr<Pooled> Pool::Get() {
  for (;;) {
    Idle candidate;
    {
      sync::MutexLock lock(mu_);
      if (closed_) {
        return std::make_unique<Pooled>(nullptr, ErrorConn(Error("get on closed pool")));
      }
      const clock::TimePoint now = clock_.Now();
      while (!idle_.empty() && now - idle_.back().since > options_.idleTimeout) {
        idle_.pop_back();  // oldest first
      }
      if (idle_.empty()) {
        break;
      }
      candidate = std::move(idle_.front());
      idle_.pop_front();
    }
    if (!test_ || !test_(*candidate.conn, candidate.since)) {
      return std::make_unique<Pooled>(this, std::move(candidate.conn));
    }
    // Failed the borrow test: dropped (closed), try the next one.
  }
  auto dialled = dial_();
  if (!dialled) {
    return std::make_unique<Pooled>(nullptr, ErrorConn(dialled.error()));
  }
  if (!*dialled) {
    return std::make_unique<Pooled>(nullptr, ErrorConn(Error("EOF", ErrorKind::kNetwork)));
  }
  return std::make_unique<Pooled>(this, std::move(*dialled));
}

void Pool::put(std::unique_ptr<Conn> conn) {
  std::list<Idle> evicted;  // closed after the lock is released
  sync::MutexLock lock(mu_);
  if (closed_) {
    return;
  }
  idle_.push_front(Idle{std::move(conn), clock_.Now()});
  while (idle_.size() > options_.maxIdle) {
    evicted.splice(evicted.end(), idle_, std::prev(idle_.end()));
  }
}

void Pool::Close() {
  std::list<Idle> idle;
  {
    sync::MutexLock lock(mu_);
    closed_ = true;
    idle.swap(idle_);
  }
}

size_t Pool::IdleCount() {
  sync::MutexLock lock(mu_);
  return idle_.size();
}

}  // namespace qz::redis
