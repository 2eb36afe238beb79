#include "core/redis/redis.h"

#include <optional>
#include <utility>

#include <fmt/format.h>

#include "core/redis/wire.h"

namespace qz::redis {
namespace {

using std::chrono::steady_clock;

// A connection over a stream: writes each command whole within the write time-out, then reads
// until its reply is whole within the read time-out.
class StreamConn : public Conn {
 public:
  StreamConn(std::unique_ptr<Stream> stream, std::string_view net, std::string address,
             const DialOptions& options)
      : stream_(std::move(stream)),
        net_(net),
        address_(std::move(address)),
        readTimeout_(options.readTimeout),
        writeTimeout_(options.writeTimeout) {}

  Result<Reply> Do(std::string_view command,
                   std::initializer_list<std::string_view> args) override {
    if (err_) {
      return Fail(*err_);
    }
    out_.clear();
    AppendCommand(out_, command, args);
    if (auto failed = write()) {
      return Fail(breakWith("write", std::move(*failed)));
    }
    const Deadline deadline = steady_clock::now() + readTimeout_;
    for (;;) {
      if (auto reply = reader_.Next()) {
        if (!*reply && reply->error().Kind() != ErrorKind::kServerReply) {
          return Fail(breakWith("read", reply->error()));  // the protocol is broken
        }
        return std::move(*reply);
      }
      Io io = stream_->Read(in_, sizeof in_);
      if (io.err) {
        return Fail(breakWith("read", std::move(*io.err)));
      }
      if (io.bytes > 0) {
        reader_.Feed(std::string_view(in_, io.bytes));
      } else if (!WaitFor(*stream_, io.want, deadline)) {
        return Fail(breakWith("read", Error("i/o timeout", ErrorKind::kTimeout)));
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
  std::optional<Error> write() {
    const Deadline deadline = steady_clock::now() + writeTimeout_;
    size_t done = 0;
    while (done < out_.size()) {
      Io io = stream_->Write(out_.data() + done, out_.size() - done);
      if (io.err) {
        return std::move(io.err);
      }
      done += io.bytes;
      if (io.bytes == 0 && !WaitFor(*stream_, io.want, deadline)) {
        return Error("i/o timeout", ErrorKind::kTimeout);
      }
    }
    return std::nullopt;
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
  std::string out_;
  char in_[16 * 1024];
  std::optional<Error> err_;
};

class FailedConn : public Conn {
 public:
  explicit FailedConn(Error error) : err_(std::move(error)) {}
  Result<Reply> Do(std::string_view, std::initializer_list<std::string_view>) override {
    return Fail(err_);
  }
  std::optional<Error> Err() const override { return err_; }
  std::optional<Error> CheckQuiet() override { return err_; }

 private:
  Error err_;
};

}  // namespace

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

Result<std::unique_ptr<Conn>> Dial(const Target& target, const DialOptions& options) {
  auto stream = DialStream(target, steady_clock::now() + options.connectTimeout);
  if (!stream) {
    return Fail(stream.error());
  }
  return NewConn(std::move(*stream), Network(target), target.address, options);
}

std::unique_ptr<Conn> NewConn(std::unique_ptr<Stream> stream, std::string_view network,
                              std::string address, const DialOptions& options) {
  return std::make_unique<StreamConn>(std::move(stream), network, std::move(address), options);
}

Result<std::unique_ptr<Conn>> Dial(std::string_view address, const DialOptions& options) {
  Target target;
  target.address = address;
  return Dial(target, options);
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
