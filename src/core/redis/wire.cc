/*
 * Formats commands as multi-bulk bytes and runs received bytes through a hiredis reader, copying
 * each finished reply into a Reply. Bytes enter through Feed and leave through Next, one reply per
 * call, since one Feed may complete several. The reader uses hiredis's own builders except for
 * arrays, where boundedArray refuses long ones and passes the refused length back through privdata
 * into refusedList_. Feed and Next share broken_: once it is set, Feed drops its input and Next
 * repeats the same error. String and Strings narrow a reply to text and hand on its error.
 */
#include "core/redis/wire.h"

#include <hiredis/hiredis.h>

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
  // Fails only when the reader is already broken or out of memory; Next reports either.
  if (redisReaderFeed(reader_.get(), bytes.data(), bytes.size()) != REDIS_OK) {
    broken_ = Error(reader_->err == REDIS_ERR_OOM ? std::string("out of memory")
                                                  : std::string(reader_->errstr),
                    ErrorKind::kNetwork);
  }
}

bool ReplyReader::Buffered() const { return reader_->pos < reader_->len; }

std::optional<Result<Reply>> ReplyReader::Next() {
  if (broken_) {
    return Fail(*broken_);
  }
  void* raw = nullptr;
  if (redisReaderGetReply(reader_.get(), &raw) != REDIS_OK) {
    // For a refused list hiredis itself would report only a lack of memory, so a nonzero
    // refusedList_ selects the text that names the length and the limit.
    broken_ = Error(refusedList_ != 0 ? fmt::format("reply list of {} elements is longer than {}",
                                                    refusedList_, kMaxListElements)
                                 : std::string(reader_->errstr),
                    ErrorKind::kNetwork);
    return Fail(*broken_);
  }
  if (raw == nullptr) {
    return std::nullopt;
  }
  // The reply now belongs to the caller of hiredis; the pointer frees it on each way out, also if
  // convert throws.
  std::unique_ptr<redisReply, ReplyDeleter> reply(static_cast<redisReply*>(raw));
  // broken_ stays unset: the error was a well-formed reply, so the next one can still be read.
  if (reply->type == REDIS_REPLY_ERROR) {
    return Fail(std::string(reply->str, reply->len), ErrorKind::kServerReply);
  }
  return convert(reply.get());
}

}  // namespace qz::redis
