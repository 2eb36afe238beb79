#include "core/redis/wire.h"

#include <hiredis/hiredis.h>

#include <algorithm>
#include <charconv>
#include <new>

#include <fmt/format.h>

namespace qz::redis {
namespace {

struct ReplyDeleter {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};

// Copies the whole tree recursively, so the result does not depend on the hiredis reply that Next
// frees. Texts are copied by length, which keeps zero bytes inside them.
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
    // An error nested in an array also lands here, because Next takes out only a top-level one;
    // its text is kept.
    default:
      out.type = Reply::Type::kOther;
      if (r->str != nullptr) {
        out.str.assign(r->str, r->len);
      }
      break;
  }
  return out;
}

// hiredis's own reply builders.
const redisReplyObjectFunctions& stockFunctions() {
  // A throwaway reader is created once to learn its function table. Working on a copy lets
  // boundedFunctions replace one entry without changing the table other hiredis readers use.
  static const redisReplyObjectFunctions stock = [] {
    redisReader* r = redisReaderCreate();
    if (r == nullptr) {
      throw std::bad_alloc();
    }
    const redisReplyObjectFunctions fn = *r->fn;
    redisReaderFree(r);
    return fn;
  }();
  return stock;
}

// The length of a list that was refused; the reader's private data points at it.
void* boundedArray(const redisReadTask* task, int elements) {
  // A list of 1048576 elements passes and one of 1048577 is refused. Nested lists are checked one
  // by one, not by their total.
  if (elements > kMaxListElements) {
    if (auto* refused = static_cast<int*>(task->privdata); refused != nullptr) {
      *refused = elements;
    }
    return nullptr;  // the reader fails the read
  }
  return stockFunctions().createArray(task, elements);
}

// The reply builders of every reader of ours: hiredis's, with lists bounded.
redisReplyObjectFunctions* boundedFunctions() {
  // Static because a reader keeps the pointer it is given, not a copy of the table.
  static redisReplyObjectFunctions bounded = [] {
    redisReplyObjectFunctions f = stockFunctions();
    f.createArray = boundedArray;
    return f;
  }();
  return &bounded;
}

// Why a reply too big to take is refused: for its size, or for a string in it.
std::string larger() { return fmt::format("reply larger than {} bytes", kMaxReplyBytes); }
std::string longString(uint64_t length) {
  return fmt::format("reply string of {} bytes is longer than {}", length, kMaxReplyBytes);
}

// The length of the longest string in a reply.
size_t longestString(const redisReply* r) {
  size_t longest = r->type == REDIS_REPLY_STRING ? r->len : 0;
  if (r->type == REDIS_REPLY_ARRAY) {
    for (size_t i = 0; i < r->elements; ++i) {
      longest = std::max(longest, longestString(r->element[i]));
    }
  }
  return longest;
}

// The length prefix counts bytes, so an argument may itself contain line breaks: "GET" becomes
// "$3\r\nGET\r\n" and an empty argument "$0\r\n\r\n".
void appendBulk(std::string& out, std::string_view arg) {
  fmt::format_to(std::back_inserter(out), "${}\r\n", arg.size());
  out.append(arg);
  out.append("\r\n");
}

}  // namespace

Result<std::string> String(const Result<Reply>& reply) {
  if (!reply) {
    return Fail(reply.error());
  }
  switch (reply->type) {
    case Reply::Type::kString:
    case Reply::Type::kStatus:
      return reply->str;
    // Nil is an error here, so a caller can tell a missing value from an empty text.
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
      // Keeps the positions in step with the reply, at the price that nil and an empty text look
      // the same.
      out.emplace_back();
    } else {
      return Fail("unexpected element type in a list of texts");
    }
  }
  return out;
}

void AppendCommand(std::string& out, std::string_view command,
                   std::initializer_list<std::string_view> args) {
  // The extra one counts the command itself: GET with one key starts with "*2\r\n".
  fmt::format_to(std::back_inserter(out), "*{}\r\n", args.size() + 1);
  appendBulk(out, command);
  for (std::string_view a : args) {
    appendBulk(out, a);
  }
}

void ReplyReader::Deleter::operator()(redisReader* r) const { redisReaderFree(r); }

// The reader is given the address of a member, so this object must stay where it was built.
ReplyReader::ReplyReader() : reader_(redisReaderCreateWithFunctions(boundedFunctions())) {
  if (!reader_) {
    throw std::bad_alloc();
  }
  // The reader hands this to every read task it starts, also while a reply is in pieces.
  reader_->privdata = &refusedList_;
}

ReplyReader::~ReplyReader() = default;

void ReplyReader::Feed(std::string_view bytes) {
  if (broken_ || bytes.empty()) {
    return;
  }
  fed_ += bytes.size();
  // Fails only when the reader is already broken or out of memory; Next reports either.
  if (redisReaderFeed(reader_.get(), bytes.data(), bytes.size()) != REDIS_OK) {
    broken_ = Error(
        reader_->err == REDIS_ERR_OOM ? std::string("out of memory") : std::string(reader_->errstr),
        ErrorKind::kNetwork);
  }
}

bool ReplyReader::Buffered() const { return reader_->pos < reader_->len; }

// Called when the reader stopped for more bytes: every reply before the one it waits for has
// been given, so the bytes fed since replyStart_ are all of that one. The reader's cursor is
// past what it has made into reply objects; when it waits inside a bulk string (the type byte
// read), the cursor is at the string's length line, and hiredis waits for the whole string
// before it reads that length itself. The task stack and the cursor are the reader's public
// state (hiredis's read.h).
std::optional<std::string> ReplyReader::oversized() const {
  if (fed_ - replyStart_ > kMaxReplyBytes) {
    return larger();
  }
  if (reader_->ridx < 0 || reader_->rstack[reader_->ridx].type != REDIS_REPLY_STRING) {
    return std::nullopt;
  }
  const size_t unread = reader_->len - reader_->pos;
  const std::string_view rest(reader_->buf + reader_->pos, unread);
  const size_t eol = rest.find("\r\n");
  long long length = 0;
  if (eol == std::string_view::npos ||
      std::from_chars(rest.data(), rest.data() + eol, length).ec != std::errc() || length < 0) {
    return std::nullopt;  // the length has not arrived, or is nil
  }
  const auto announced = static_cast<uint64_t>(length);
  if (announced > kMaxReplyBytes) {
    return longString(announced);
  }
  // The reply's bytes before the string, its length line, the string and its line end.
  const uint64_t before = fed_ - unread - replyStart_;
  if (before + eol + 2 + announced + 2 > kMaxReplyBytes) {
    return larger();
  }
  return std::nullopt;
}

std::optional<Result<Reply>> ReplyReader::Next() {
  if (broken_) {
    return Fail(*broken_);
  }
  void* raw = nullptr;
  if (redisReaderGetReply(reader_.get(), &raw) != REDIS_OK) {
    broken_ = Error(refusedList_ != 0 ? fmt::format("reply list of {} elements is longer than {}",
                                                    refusedList_, kMaxListElements)
                                      : std::string(reader_->errstr),
                    ErrorKind::kNetwork);
    return Fail(*broken_);
  }
  if (raw == nullptr) {
    if (auto why = oversized()) {
      broken_ = Error(std::move(*why), ErrorKind::kNetwork);
      return Fail(*broken_);
    }
    return std::nullopt;
  }
  std::unique_ptr<redisReply, ReplyDeleter> reply(static_cast<redisReply*>(raw));
  // A reply fed whole at once is made before it could be looked at; it is refused all the same,
  // so that what is taken does not depend on how the bytes arrived.
  const uint64_t end = fed_ - (reader_->len - reader_->pos);
  if (end - replyStart_ > kMaxReplyBytes) {
    const size_t longest = longestString(reply.get());
    broken_ = Error(longest > kMaxReplyBytes ? longString(longest) : larger(), ErrorKind::kNetwork);
    return Fail(*broken_);
  }
  replyStart_ = end;
  if (reply->type == REDIS_REPLY_ERROR) {
    return Fail(std::string(reply->str, reply->len), ErrorKind::kServerReply);
  }
  return convert(reply.get());
}

}  // namespace qz::redis
