#include "core/redis/redis.h"

#include <optional>
#include <utility>

#include <fmt/format.h>

#include "core/redis/wire.h"

namespace qz::redis {
namespace {

using std::chrono::steady_clock;

// A connection over a stream: sends each command whole within the write time-out, then reads
// until its reply is whole within the read time-out, waiting for the socket on the loop.
class StreamConn : public Conn {
 public:
  StreamConn(std::unique_ptr<Stream> stream, std::string_view net, std::string address,
             const DialOptions& options)
      : stream_(std::move(stream)),
        net_(net),
        address_(std::move(address)),
        readTimeout_(options.readTimeout),
        writeTimeout_(options.writeTimeout) {}

  loop::Task<Result<Reply>> Exchange(loop::Loop& loop, std::string request) override {
    if (auto err = begin()) {
      co_return Fail(*err);
    }
    out_ = std::move(request);
    // A task destroyed mid-command leaves its reply on the way: nothing may be read after it.
    struct Unfinished {
      StreamConn& conn;
      ~Unfinished() {
        if (!conn.finished_ && !conn.err_) {
          conn.breakWith("read", Error("command abandoned", ErrorKind::kNetwork));
        }
      }
    } unfinished{*this};
    loop::TimePoint deadline = steady_clock::now() + writeTimeout_;
    Want want = Want::kNothing;
    while (auto failed = writeSome(&want)) {
      if (!*failed) {
        co_return Fail(*err_);
      }
      if (!co_await waitOn(loop, want, deadline)) {
        co_return Fail(timedOut("write"));
      }
    }
    deadline = steady_clock::now() + readTimeout_;
    for (;;) {
      if (auto reply = readSome(&want)) {
        finished_ = true;
        co_return std::move(*reply);
      }
      if (!co_await waitOn(loop, want, deadline)) {
        co_return Fail(timedOut("read"));
      }
    }
  }

  std::optional<Error> Err() const override { return err_; }

  std::optional<Error> CheckQuiet() override {
    if (err_) {
      return err_;
    }
    auto cause = reader_.Buffered()
                     ? std::optional<Error>(Error("unexpected bytes from the server",
                                                  ErrorKind::kNetwork))
                     : stream_->Quiet();
    if (cause) {
      return breakWith("read", std::move(*cause));
    }
    return std::nullopt;
  }

 private:
  // Starts a command: the error that broke the connection, or none and an empty request.
  std::optional<Error> begin() {
    if (err_) {
      return err_;
    }
    out_.clear();
    sent_ = 0;
    finished_ = false;
    return std::nullopt;
  }

  // Writes what the socket takes of the request. Nothing once it is all sent; else true with
  // what to wait for in *want, or false when an error broke the connection.
  std::optional<bool> writeSome(Want* want) {
    while (sent_ < out_.size()) {
      Io io = stream_->Write(out_.data() + sent_, out_.size() - sent_);
      if (io.err) {
        breakWith("write", std::move(*io.err));
        return false;
      }
      if (io.bytes == 0) {
        *want = io.want;
        return true;
      }
      sent_ += io.bytes;
    }
    return std::nullopt;
  }

  // Reads what the socket has until a reply is whole: the reply (or the error that broke the
  // connection), else nothing, with what to wait for in *want.
  std::optional<Result<Reply>> readSome(Want* want) {
    for (;;) {
      if (auto reply = reader_.Next()) {
        if (!*reply && reply->error().Kind() != ErrorKind::kServerReply) {
          return Fail(breakWith("read", reply->error()));  // the protocol is broken
        }
        return reply;
      }
      Io io = stream_->Read(in_, sizeof in_);
      if (io.err) {
        return Fail(breakWith("read", std::move(*io.err)));
      }
      if (io.bytes == 0) {
        *want = io.want;
        return std::nullopt;
      }
      reader_.Feed(std::string_view(in_, io.bytes));
    }
  }

  loop::internal::Wait waitOn(loop::Loop& loop, Want want, loop::TimePoint deadline) {
    return want == Want::kWritable ? loop::Writable(loop, stream_->Fd(), deadline)
                                   : loop::Readable(loop, stream_->Fd(), deadline);
  }

  const Error& timedOut(std::string_view op) {
    return breakWith(op, Error("i/o timeout", ErrorKind::kTimeout));
  }

  // Keeps the error that broke the connection, with the operation and address in front ("EOF"
  // stays as it is).
  const Error& breakWith(std::string_view op, Error cause) {
    if (cause.Message() == "EOF") {
      err_ = Error("EOF", ErrorKind::kNetwork);
    } else {
      err_ = Error(fmt::format("{} {} {}: {}", op, net_, address_, cause.Message()),
                   cause.Kind() == ErrorKind::kTimeout ? ErrorKind::kTimeout : ErrorKind::kNetwork);
    }
    stream_.reset();
    return *err_;
  }

  std::unique_ptr<Stream> stream_;
  const std::string net_;
  const std::string address_;
  const std::chrono::milliseconds readTimeout_;
  const std::chrono::milliseconds writeTimeout_;
  ReplyReader reader_;
  std::string out_;       // the command being sent
  size_t sent_ = 0;       // how much of it is
  bool finished_ = true;  // the last command's reply has been read (or it failed)
  char in_[16 * 1024];
  std::optional<Error> err_;
};

class FailedConn : public Conn {
 public:
  explicit FailedConn(Error error) : err_(std::move(error)) {}
  loop::Task<Result<Reply>> Exchange(loop::Loop&, std::string) override { co_return Fail(err_); }
  std::optional<Error> Err() const override { return err_; }
  std::optional<Error> CheckQuiet() override { return err_; }

 private:
  Error err_;
};

}  // namespace

loop::Task<Result<Reply>> Conn::Do(loop::Loop& loop, std::string_view command,
                                   std::initializer_list<std::string_view> args) {
  std::string request;
  AppendCommand(request, command, args);
  return Exchange(loop, std::move(request));
}

Result<Reply> ReadReply(std::string_view bytes) {
  ReplyReader reader;
  reader.Feed(bytes);
  auto reply = reader.Next();
  if (!reply) {
    return Fail("EOF", ErrorKind::kNetwork);
  }
  if (!*reply && reply->error().Kind() != ErrorKind::kServerReply) {
    return Fail("protocol error: " + reply->error().Message());
  }
  return std::move(*reply);
}

loop::Task<Result<std::unique_ptr<Conn>>> Dial(loop::Loop& loop, loop::BlockingPool& blocking,
                                               Target target, DialOptions options) {
  auto stream =
      co_await DialStream(loop, blocking, target, steady_clock::now() + options.connectTimeout);
  if (!stream) {
    co_return Fail(stream.error());
  }
  co_return NewConn(std::move(*stream), Network(target), target.address, options);
}

std::unique_ptr<Conn> NewConn(std::unique_ptr<Stream> stream, std::string_view network,
                              std::string address, const DialOptions& options) {
  return std::make_unique<StreamConn>(std::move(stream), network, std::move(address), options);
}

loop::Task<Result<std::unique_ptr<Conn>>> Dial(loop::Loop& loop, loop::BlockingPool& blocking,
                                               std::string address, DialOptions options) {
  Target target;
  target.address = std::move(address);
  return Dial(loop, blocking, std::move(target), options);
}

std::unique_ptr<Conn> ErrorConn(Error error) {
  return std::make_unique<FailedConn>(std::move(error));
}

loop::Task<Result<Reply>> Pooled::Exchange(loop::Loop& loop, std::string request) {
  if (!conn_) {
    co_return Fail("connection released");
  }
  co_return co_await conn_->Exchange(loop, std::move(request));
}

std::optional<Error> Pooled::Err() const {
  return conn_ ? conn_->Err() : std::optional<Error>(Error("connection released"));
}

std::optional<Error> Pooled::CheckQuiet() {
  return conn_ ? conn_->CheckQuiet() : std::optional<Error>(Error("connection released"));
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

std::optional<Pool::Idle> Pool::takeIdle(bool* closed) {
  sync::MutexLock lock(mu_);
  *closed = closed_;
  if (closed_) {
    return std::nullopt;
  }
  const clock::TimePoint now = clock_.Now();
  while (!idle_.empty() && now - idle_.back().since > options_.idleTimeout) {
    idle_.pop_back();  // oldest first
  }
  if (idle_.empty()) {
    return std::nullopt;
  }
  Idle candidate = std::move(idle_.front());
  idle_.pop_front();
  return candidate;
}

std::unique_ptr<Pooled> Pool::lendDialled(Result<std::unique_ptr<Conn>> dialled) {
  if (!dialled) {
    return std::make_unique<Pooled>(nullptr, ErrorConn(dialled.error()));
  }
  if (!*dialled) {
    return std::make_unique<Pooled>(nullptr, ErrorConn(Error("EOF", ErrorKind::kNetwork)));
  }
  return std::make_unique<Pooled>(this, std::move(*dialled));
}

std::unique_ptr<Pooled> Pool::lendClosed() {
  return std::make_unique<Pooled>(nullptr, ErrorConn(Error("get on closed pool")));
}

loop::Task<std::unique_ptr<Pooled>> Pool::Get(loop::Loop& loop, loop::BlockingPool& blocking) {
  bool closed = false;
  while (std::optional<Idle> candidate = takeIdle(&closed)) {
    if (!test_ || !co_await test_(loop, *candidate->conn, candidate->since)) {
      co_return std::make_unique<Pooled>(this, std::move(candidate->conn));
    }
    // Failed the borrow test: dropped (closed), try the next one.
  }
  if (closed) {
    co_return lendClosed();
  }
  co_return lendDialled(co_await dial_(loop, blocking));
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
