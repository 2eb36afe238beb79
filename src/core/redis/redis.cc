#include "core/redis/redis.h"

#include <sys/epoll.h>

#include <optional>
#include <utility>

#include <fmt/format.h>

#include "core/loop/fd_watch.h"
#include "core/redis/wire.h"

namespace qz::redis {
namespace {

using std::chrono::steady_clock;

// What the loop watches a connection's socket for between commands and while a reply is on
// its way: bytes, and the server's close of its side.
constexpr uint32_t kIdleEvents = EPOLLIN | EPOLLRDHUP;

// A connection over a stream: sends each command whole within the write time-out, then reads
// until its reply is whole within the read time-out, waiting for the socket on the loop.
//
// On a loop the socket stays watched from the connection's first command there until it
// closes, level-triggered for kIdleEvents (EPOLLOUT instead of EPOLLIN only while a write, or
// a TLS read, waits for room): a command costs no epoll_ctl. Level-triggered, because the
// reply is read only until it is whole (the reply reader says when), never on to a read that
// finds nothing, and an edge-triggered watch would then never tell of what is left; what a
// level-triggered watch tells of while nobody waits is dealt with at once (onIdle), so it does
// not wake the loop again. After a command is written the loop is asked when the reply is
// there, not the socket. Between commands the watch sees the server close the connection (a
// restart, an idle time-out, CLIENT KILL) or send bytes nobody asked for, and breaks the
// connection then, so that CheckQuiet reads the verdict without a system call.
//
// A call from another thread (Err, CheckQuiet) and the watch's idle callback on the loop's
// thread take turns (user_): the callback leaves the connection to such a call while it runs, a
// call waits for a callback under way to end, and a connection such a call breaks keeps its
// socket open until the loop (or the destructor) has withdrawn the watch.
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
    if (auto err = attach(loop)) {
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
      if (auto err = watchFor(want)) {
        co_return Fail(*err);
      }
      if (!co_await watch_.Ready(deadline)) {
        co_return Fail(timedOut("write"));
      }
    }
    deadline = steady_clock::now() + readTimeout_;
    // The reply is a round trip away: the loop tells when it has come, and a read before that
    // would find nothing. Only bytes the stream has read ahead are there to read at once.
    want = stream_->Buffered() ? Want::kNothing : Want::kReadable;
    for (;;) {
      if (auto reply = nextReply()) {
        finished_ = true;
        if (err_) {
          co_return std::move(*reply);  // the protocol broke, and the watch went with it
        }
        if (auto err = watchFor(Want::kReadable)) {
          co_return Fail(*err);
        }
        co_return std::move(*reply);
      }
      if (want != Want::kNothing) {
        if (auto err = watchFor(want)) {
          co_return Fail(*err);
        }
        if (!co_await watch_.Ready(deadline)) {
          co_return Fail(timedOut("read"));
        }
      }
      Io io = stream_->Read(in_, sizeof in_);
      if (io.err) {
        co_return Fail(breakWith("read", std::move(*io.err)));
      }
      if (io.bytes == 0) {
        want = io.want == Want::kWritable ? Want::kWritable : Want::kReadable;
        continue;
      }
      reader_.Feed(std::string_view(in_, io.bytes));
      // A read that left room in the buffer took all the socket had: more of the reply will
      // make the socket readable again. TLS may hold more records, read ahead, already.
      want = io.bytes == sizeof in_ || stream_->Buffered() ? Want::kNothing : Want::kReadable;
    }
  }

  std::optional<Error> Err() const override {
    ThreadUse use(*this);
    return err_;
  }

  std::optional<Error> CheckQuiet() override {
    ThreadUse use(*this);
    if (err_) {
      return err_;
    }
    if (reader_.Buffered()) {
      return breakWith("read", Error("unexpected bytes from the server", ErrorKind::kNetwork));
    }
    // On a loop, what has arrived since the last command was seen by the watch (onIdle), which
    // breaks the connection then; only what the stream read ahead is left to look at.
    if (watch_.On() != nullptr && !stream_->Buffered()) {
      return std::nullopt;
    }
    if (auto cause = stream_->Quiet()) {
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

  // The next whole reply the reader holds (or the error that broke the connection), else none.
  std::optional<Result<Reply>> nextReply() {
    auto reply = reader_.Next();
    if (reply && !*reply && reply->error().Kind() != ErrorKind::kServerReply) {
      return Fail(breakWith("read", reply->error()));  // the protocol is broken
    }
    return reply;
  }

  // Watches the socket on the loop from the connection's first command there; an error (epoll
  // refusing the descriptor) breaks the connection.
  std::optional<Error> attach(loop::Loop& loop) {
    if (watch_.On() == &loop) {
      return std::nullopt;
    }
    auto watched =
        watch_.Start(loop, stream_->Fd(), kIdleEvents, [this](uint32_t events) { onIdle(events); });
    if (!watched) {
      return breakWith("write", watched.error());
    }
    return std::nullopt;
  }

  // Sets what the watch waits for: room to write (and the server's close), or kIdleEvents.
  std::optional<Error> watchFor(Want want) {
    const uint32_t events = want == Want::kWritable ? EPOLLOUT | EPOLLRDHUP : kIdleEvents;
    if (auto changed = watch_.SetEvents(events); !changed) {
      return breakWith("read", changed.error());
    }
    return std::nullopt;
  }

  // An event of the watched socket while no command waits for one. Level-triggered, it comes
  // again at every pass until dealt with, so each ends here: TLS takes its own messages off
  // the socket (session tickets) and the connection stays; anything else (bytes nobody asked
  // for, the server's close, an error) breaks the connection, which withdraws the watch.
  void onIdle(uint32_t events) {
    {
      sync::MutexLock lock(mu_);
      if (user_ != User::kNone) {
        return;  // a call on another thread has the connection
      }
      user_ = User::kLoop;
    }
    if (err_) {
      closeStream();  // broken on a thread, which left the socket to the loop
    } else {
      std::optional<Error> cause = stream_->Quiet();
      if (!cause && (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) {
        cause = Error("EOF", ErrorKind::kNetwork);  // no reply can come any more
      }
      if (cause) {
        breakWith("read", std::move(*cause));
      }
    }
    sync::MutexLock lock(mu_);
    user_ = User::kNone;
    idle_.NotifyAll();
  }

  // Closes the stream, withdrawing the watch first, where the loop may be used; elsewhere the
  // socket stays open, its watch on, until the loop's idle callback or the destructor closes it.
  void closeStream() {
    if (loop::Loop* on = watch_.On(); on != nullptr && !on->UsableHere()) {
      return;
    }
    watch_.Stop();
    stream_.reset();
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
    closeStream();
    return *err_;
  }

  // Who uses the connection's state besides the task on the loop: a thread's call, or the
  // loop's idle callback, which may run while the connection waits in a pool.
  enum class User : uint8_t { kNone, kThread, kLoop };
  // ThreadUse holds the connection for a call that may come from another thread than the
  // loop's: it waits for an idle callback under way to end, and keeps the next ones off.
  class ThreadUse {
   public:
    explicit ThreadUse(const StreamConn& conn) : conn_(conn) {
      sync::MutexLock lock(conn_.mu_);
      while (conn_.user_ == User::kLoop) {
        conn_.idle_.Wait(conn_.mu_);
      }
      conn_.user_ = User::kThread;
    }
    ~ThreadUse() {
      sync::MutexLock lock(conn_.mu_);
      conn_.user_ = User::kNone;
    }
    ThreadUse(const ThreadUse&) = delete;
    ThreadUse& operator=(const ThreadUse&) = delete;

   private:
    const StreamConn& conn_;
  };
  mutable sync::Mutex mu_;
  mutable sync::CondVar idle_;  // user_ is back to kNone after the idle callback
  mutable User user_ QZ_GUARDED_BY(mu_) = User::kNone;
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
  // The socket on the loop of the last command; destroyed first, so that the watch is
  // withdrawn before the stream closes the socket.
  loop::FdWatch watch_;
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

// Parses one reply from bytes held in full. An incomplete reply counts as EOF because no more can
// arrive; an error sent by the server passes through unchanged, while a malformed reply gains the
// "protocol error: " prefix. Bytes after the first reply are ignored.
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
  // Only a connection without an error goes back; failed dials carry a null pool_ and are just
  // dropped. put takes ownership, leaving conn_ null, so a second Release does nothing. The pool
  // must still exist at this point, since lending doesn't extend its life.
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
  // put adds at the front, so idle times grow towards the back and the scan can stop at the first
  // entry that is young enough. With a limit of 60 s, entries idle for 5, 61 and 90 s lose the
  // last two; one at exactly 60 s stays.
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
  // A null connection reported as success becomes an EOF error here; wrapped as it is, the handle
  // would claim to have been released.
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
  // Locals are destroyed in reverse order, so the list of evicted connections must stay declared
  // above the lock.
  sync::MutexLock lock(mu_);
  if (closed_) {
    return;
  }
  idle_.push_front(Idle{std::move(conn), clock_.Now()});
  // With maxIdle 2 and B, A idle, returning C gives C, B, A and evicts A, the longest idle. A
  // maxIdle of 0 evicts the connection just added.
  while (idle_.size() > options_.maxIdle) {
    evicted.splice(evicted.end(), idle_, std::prev(idle_.end()));
  }
}

// Swapping the list out lets the connections be destroyed after mu_ is released. Those on loan
// aren't touched; put discards them when they come back. A second call, such as the destructor's
// after an explicit Close, finds an empty list.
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
