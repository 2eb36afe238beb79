#pragma once

// The reader of the byte stream on which the capture agent hands over query samples.
//
// The stream is a sequence of messages in a self-describing record encoding. Every message is
// an unsigned integer giving the number of bytes that follow, a signed type id, and either the
// description of a type (negative id) or a value of a described type (positive id). The
// reader keeps the descriptions of its stream in a table and matches the fields of every
// value to QuerySample by name: fields the agent does not know are skipped, fields the writer
// left out keep their zero value, and a field whose kind differs from the agent's is an error.
// The any-value field Plan must be empty: the agent knows no kinds of plan.
//
// Memory: the reader holds one 4096-byte read buffer, the message being decoded and the type
// table, whatever the length of the stream. A message may claim up to 1 GiB; its buffer grows
// only as its bytes actually arrive, so a length field alone never costs memory. What a few
// bytes could make the reader allocate out of proportion to them is bounded, each bound far
// above what a real sample needs: the list elements decoded into one sample
// (kMaxSampleListElements), the fields of one record description (kMaxDescriptionFields) and
// the memory of the stream's type table with its decoding plans (kMaxTypeTableBytes). A
// stream that passes a bound fails like any malformed stream.
//
// A SampleStreamReader belongs to one task and one stream; the first error ends the stream.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "api_client/records/queries.h"
#include "core/error/error.h"

namespace qz::metricagent::samples {

// Reads at most buf.size() bytes into buf; 0 means the end of the stream. Blocks until at
// least one byte has arrived.
using ReadFunc = std::function<Result<size_t>(std::span<char> buf)>;

// Messages longer than this are refused.
inline constexpr uint64_t kMaxSampleMessageBytes = uint64_t{1} << 30;

// The most list elements (Warnings and FailedRules together) decoded into one sample. Every
// element costs a whole record (up to 72 bytes) for as little as one byte on the wire. A real
// sample holds a few dozen warnings (MySQL keeps at most max_error_count of them, 1024 by
// default) and rules; 4096 leaves room for both at their largest.
inline constexpr uint64_t kMaxSampleListElements = 4096;

// The most fields of one record description. Each costs an entry of about 40 bytes kept for
// the stream's life, for as little as three bytes on the wire. The sample record has 17
// fields, its plan row 12.
inline constexpr uint64_t kMaxDescriptionFields = 1024;

// The most memory the type table of one stream may take: its descriptions with their names
// and field entries, and the decoding plans made from them. A real stream describes 7 types
// in about 4 KiB of it.
inline constexpr size_t kMaxTypeTableBytes = size_t{1} << 20;

namespace internal {
struct WireType;
struct Engine;
class Cursor;
}  // namespace internal

class SampleStreamReader {
 public:
  explicit SampleStreamReader(ReadFunc read);
  ~SampleStreamReader();
  SampleStreamReader(const SampleStreamReader&) = delete;
  SampleStreamReader& operator=(const SampleStreamReader&) = delete;

  // Next reads messages until one holds a value and decodes it into *sample, which is reset
  // first. Fails with "EOF" when the stream ends between two messages, with "unexpected EOF"
  // when it ends inside one, with the read error when reading fails, and with a description of
  // the fault when a message is malformed. After a failure the reader must not be used again.
  Result<void> Next(api_client::QuerySample* sample);

 private:
  Result<void> readMessage();
  Result<uint64_t> readHeaderUint();
  Result<void> fill();
  Result<void> defineType(int64_t id, internal::Cursor& c);
  Result<const internal::Engine*> engineFor(int64_t wireId, const void* local);

  ReadFunc read_;
  std::vector<char> buf_;
  size_t pos_ = 0;
  size_t end_ = 0;
  std::string msg_;
  std::map<int64_t, std::unique_ptr<internal::WireType>> types_;
  std::map<std::pair<int64_t, const void*>, std::unique_ptr<internal::Engine>> engines_;
  // What the type table and the engines take, as counted against kMaxTypeTableBytes.
  size_t tableBytes_ = 0;
  // The engine of the last value's type: a stream carries one record type.
  int64_t lastId_ = 0;
  const internal::Engine* lastEngine_ = nullptr;
};

}  // namespace qz::metricagent::samples
