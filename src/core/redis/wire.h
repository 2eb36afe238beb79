#pragma once

// The Redis serialization protocol as bytes: commands formatted for the wire, and replies read
// from bytes in whatever pieces the socket delivers them. No I/O happens here, so a connection
// can write the formatted bytes and feed what it reads whether it blocks or not.
//
// A ReplyReader belongs to one connection and is used by one task at a time.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error/error.h"
#include "core/redis/reply.h"

struct redisReader;

namespace qz::redis {

// The longest list a reply may announce. The reader makes room for every element a list
// announces before any of them arrives, so a reply announcing a few hundred million elements
// would claim gigabytes at once; the agent's own commands get lists of a few hundred.
inline constexpr int kMaxListElements = 1 << 20;

// The most bytes one reply may take on the wire. The reader keeps every byte of a reply until
// the reply is whole, and a bulk string announces its length before its bytes, so a server (or
// anything else listening on its port) announcing gigabytes would have the agent hold them all;
// the agent's own commands get far less: an INFO report is 5-12 KB, CONFIG GET * tens of KB.
inline constexpr size_t kMaxReplyBytes = size_t{8} << 20;

// AppendCommand appends the command and its arguments in the protocol's multi-bulk form.
// Arguments are binary-safe.
void AppendCommand(std::string& out, std::string_view command,
                   std::initializer_list<std::string_view> args);

class ReplyReader {
 public:
  ReplyReader();
  ~ReplyReader();
  ReplyReader(const ReplyReader&) = delete;
  ReplyReader& operator=(const ReplyReader&) = delete;

  // Feed hands over bytes read off the wire.
  void Feed(std::string_view bytes);

  // Next gives the next whole reply, or nothing while more bytes are needed. A server error
  // reply is an Error of kind kServerReply and leaves the reader usable. Bytes that break the
  // protocol give an Error of kind kNetwork whose text is the reason without a prefix; the
  // reader is broken from then on and keeps giving it. So does a reply too big to take: a list
  // longer than kMaxListElements, a bulk string announcing more than kMaxReplyBytes ("reply
  // string of N bytes is longer than 8388608"), or a reply that has taken, or by the lengths
  // it announced will take, more than kMaxReplyBytes ("reply larger than 8388608 bytes"). The
  // bytes a bulk string announces are refused as soon as its length has arrived, before any of
  // them. Asked for replies after every piece fed, the reader holds at most kMaxReplyBytes of
  // a reply plus the last piece.
  std::optional<Result<Reply>> Next();

  // Buffered tells whether bytes fed have not yet made a whole reply.
  bool Buffered() const;

 private:
  struct Deleter {
    void operator()(redisReader* r) const;
  };
  std::unique_ptr<redisReader, Deleter> reader_;
  std::optional<Error> broken_;
  int refusedList_ = 0;      // the length of a list refused for its size (0: none)
  uint64_t fed_ = 0;         // bytes fed so far
  uint64_t replyStart_ = 0;  // where, in the bytes fed, the reply not yet whole begins
  // Why the reply not yet whole is too big to take, or nothing.
  std::optional<std::string> oversized() const;
};

}  // namespace qz::redis
