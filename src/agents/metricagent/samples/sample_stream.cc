/*
 * Turns a byte stream of length-prefixed messages into query samples, using type descriptions that
 * the same stream carries. Next takes one whole message with readMessage. It stores a description
 * through defineType and reads on, or has engineFor match the described record to the agent's
 * fields by name and runs a Decoder over the value with that plan. A description must come before
 * the values that use it, because planning and skipping both look ids up in the shared type table.
 * Plans are cached, and they draw on the same byte budget as the descriptions. Texts are copied
 * out of the message buffer, which the next message overwrites.
 */
#include "agents/metricagent/samples/sample_stream.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string_view>

#include "core/gofmt/quote.h"

namespace qz::metricagent::samples {

namespace internal {

// Type ids every stream knows without a description.
enum : int64_t {
  // Ids up to kAnyId are reserved: defineType refuses to describe them, and Skip and scalarId
  // handle them without the type table.
  kBoolId = 1,
  kIntId = 2,
  kUintId = 3,
  kFloatId = 4,
  kBytesId = 5,
  kStringId = 6,
  kComplexId = 7,
  kAnyId = 8,
};

// kOpaque covers types that encode themselves: their value is a counted run of bytes, so Skip can
// step over it without knowing its layout.
enum class WireKind : uint8_t { kArray, kList, kRecord, kDictionary, kOpaque };

// The id may name a type described later, or the enclosing record itself; it is looked up when a
// plan is built or a value is skipped.
struct WireField {
  std::string name;
  int64_t id = 0;
};

// A type as the writer described it.
struct WireType {
  WireKind kind = WireKind::kRecord;
  std::string name;
  // Stays 0 when the description leaves it out. No stream can describe id 0, so a later lookup of
  // it fails instead of finding a wrong type.
  int64_t elem = 0;               // list, array, dictionary
  int64_t key = 0;                // dictionary
  int64_t len = 0;                // array
  std::vector<WireField> fields;  // record
};

// The kinds of the agent's own record fields.
enum class LocalKind : uint8_t { kBool, kInt, kUint, kFloat, kBytes, kText, kAny, kRecord, kList };

struct LocalRecord;

// What a field of the agent expects from the sender; record stays null for the scalar kinds.
struct LocalType {
  LocalKind kind;
  const LocalRecord* record = nullptr;  // kRecord, and the elements of kList
};

struct LocalField {
  // Matched exactly against the sender's field name. After a rename here the sent field counts as
  // unknown and is skipped, and the agent's field keeps its default.
  std::string_view name;
  LocalType type;
};

class Decoder;
struct FieldOp;

// One of the agent's records: its fields, and how a field's value is stored into the record.
struct LocalRecord {
  std::string_view name;
  std::span<const LocalField> fields;
  // record is cast without a check, so it must point to the struct that the field table describes.
  bool (*decodeField)(Decoder& d, const FieldOp& op, void* record);
};

// How one field of a described record is decoded: into the agent's field `local`, or skipped
// (local < 0) by its described type.
struct FieldOp {
  int local = -1;
  int64_t wireId = 0;
  // Not owned: the reader's engine table holds the sub-plan.
  const Engine* sub = nullptr;  // records, and lists of records
};

// The decoding plan of one described record type into one of the agent's records.
struct Engine {
  const LocalRecord* local = nullptr;
  // Indexed by the sender's field number, so skipped fields need an entry too; the agent's number
  // is in FieldOp::local.
  std::vector<FieldOp> ops;
};

// Reads the items of one message.
class Cursor {
 public:
  // Holds pointers into bytes, so the message buffer must not change while the cursor, or a view
  // taken from it, is in use.
  explicit Cursor(std::string_view bytes) : p_(bytes.data()), end_(bytes.data() + bytes.size()) {}

  size_t Remaining() const { return static_cast<size_t>(end_ - p_); }

  // Reads an unsigned number. A byte below 0x80 is the value itself; otherwise the byte, negated
  // as a signed one, counts the big-endian bytes that follow. For example FE 01 00 gives n = 2 and
  // the value 256. On failure v is left unset, but the first byte may already be consumed.
  bool Uint(uint64_t* v) {
    if (p_ == end_) {
      return false;
    }
    const auto b = static_cast<unsigned char>(*p_++);
    if (b < 0x80) {
      *v = b;
      return true;
    }
    const int n = -static_cast<int>(static_cast<signed char>(b));
    // More than 8 bytes would not fit in 64 bits. This also rejects 0x80, whose count comes out as
    // 128.
    if (n > 8 || static_cast<size_t>(n) > Remaining()) {
      return false;
    }
    uint64_t x = 0;
    for (int i = 0; i < n; ++i) {
      x = (x << 8) | static_cast<unsigned char>(*p_++);
    }
    *v = x;
    return true;
  }

  // Reads a signed number packed into an unsigned one: the low bit says whether the remaining bits
  // are complemented. So 4 gives 2, and 3 gives ~1, which is -2. The full int64_t range can be
  // expressed.
  bool Int(int64_t* v) {
    uint64_t u = 0;
    if (!Uint(&u)) {
      return false;
    }
    *v = (u & 1) != 0 ? static_cast<int64_t>(~(u >> 1)) : static_cast<int64_t>(u >> 1);
    return true;
  }

  // Yields a view into the message, not a copy. The length is compared with the bytes left before
  // p_ moves, so a huge count cannot push p_ past end_.
  bool Bytes(std::string_view* v) {
    uint64_t n = 0;
    if (!Uint(&n) || n > Remaining()) {
      return false;
    }
    *v = std::string_view(p_, static_cast<size_t>(n));
    p_ += n;
    return true;
  }

 private:
  const char* p_;
  const char* end_;
};

// Decodes one value message with the stream's type table.
class Decoder {
 public:
  Decoder(Cursor& c, const std::map<int64_t, std::unique_ptr<WireType>>& types)
      : c_(c), types_(types) {}

  const std::string& Err() const { return err_; }

  // Keeps the first message, so the innermost cause survives while callers pass the failure up.
  // Returns false so that it can end a decoding function directly.
  bool Fail(std::string msg) {
    if (err_.empty()) {
      err_ = std::move(msg);
    }
    return false;
  }
  bool Short() { return Fail("unexpected end of message"); }

  // Runs the plan over one record value. Fields come as (increase, value) pairs ended by 0,
  // counting from -1: increases 1, 2, 0 carry fields 0 and 2 and leave field 1 out. A field left
  // out keeps what the record already held, so the caller must pass a fresh one. Failing paths
  // leave depth_ raised, which does no harm because a Decoder serves a single message.
  bool Record(const Engine& e, void* record) {
    if (depth_ >= kMaxDepth) {
      return Fail("values nested too deeply");
    }
    ++depth_;
    int64_t field = -1;
    for (;;) {
      uint64_t delta = 0;
      if (!c_.Uint(&delta)) {
        return Short();
      }
      if (delta == 0) {
        break;
      }
      // Compared as unsigned before the cast, so a huge increase cannot turn negative. With 3 ops
      // and field at 1 the room left is 3 - 1 - 1 = 1, so an increase of 2 is refused. field stays
      // at most ops.size() - 1, which keeps the difference from going below zero.
      if (delta > static_cast<uint64_t>(static_cast<int64_t>(e.ops.size()) - 1 - field)) {
        return Fail(fmt::format("field number out of range in record {}", e.local->name));
      }
      field += static_cast<int64_t>(delta);
      const FieldOp& op = e.ops[static_cast<size_t>(field)];
      const bool ok =
          op.local < 0 ? Skip(op.wireId, depth_ + 1) : e.local->decodeField(*this, op, record);
      if (!ok) {
        return false;
      }
    }
    --depth_;
    return true;
  }

  bool Uint64(uint64_t* v) { return c_.Uint(v) || Short(); }

  // The stream has one unsigned type of up to 64 bits, so the narrower width of the agent's field
  // is checked here; a larger value fails the sample rather than being cut.
  bool Uint32(uint32_t* v) {
    uint64_t u = 0;
    if (!Uint64(&u)) {
      return false;
    }
    if (u > std::numeric_limits<uint32_t>::max()) {
      return Fail(fmt::format("value {} out of range for a 32-bit field", u));
    }
    *v = static_cast<uint32_t>(u);
    return true;
  }

  bool Int64(int64_t* v) { return c_.Int(v) || Short(); }

  bool Bool(bool* v) {
    uint64_t u = 0;
    if (!Uint64(&u)) {
      return false;
    }
    *v = u != 0;
    return true;
  }

  // The bits of the double travel in reversed byte order, which makes round numbers short. 1.0 is
  // 0x3FF0000000000000, which reversed is 0xF03F, sent as FE F0 3F.
  bool Float64(double* v) {
    uint64_t u = 0;
    if (!Uint64(&u)) {
      return false;
    }
    *v = std::bit_cast<double>(std::byteswap(u));
    return true;
  }

  bool Float32(float* v) {
    double d = 0;
    if (!Float64(&d)) {
      return false;
    }
    const double mag = std::fabs(d);
    // Infinities and NaN pass through, as a float can hold them; a finite value beyond the float
    // range fails, since converting it would be undefined.
    if (std::isfinite(d) && mag > std::numeric_limits<float>::max()) {
      return Fail(fmt::format("value {} out of range for a 32-bit float field", d));
    }
    *v = static_cast<float>(d);
    return true;
  }

  bool Text(std::string* v) {
    std::string_view s;
    if (!c_.Bytes(&s)) {
      return Short();
    }
    v->assign(s);
    return true;
  }

  // A text that is sent empty becomes a present, empty string; the optional stays without a value
  // only when the field was left out.
  bool OptionalText(std::optional<std::string>* v) {
    std::string_view s;
    if (!c_.Bytes(&s)) {
      return Short();
    }
    v->emplace(s);
    return true;
  }

  // An any-value: only the empty one (no value) can be decoded, since the agent knows no
  // kinds.
  bool Any() {
    std::string_view name;
    if (!c_.Bytes(&name)) {
      return Short();
    }
    // An empty name is the whole value, so nothing more is read. After a name the value's layout
    // would be unknown, which is why Skip fails here as well.
    if (!name.empty()) {
      return Fail(
          fmt::format("any-value of kind {}, which is not registered", gofmt::QuoteBounded(name)));
    }
    return true;
  }

  // A list's count, which can never exceed the bytes left, since every element takes at
  // least one byte.
  bool Count(uint64_t* n) {
    if (!Uint64(n)) {
      return false;
    }
    // Bounds the loops and reserves that follow by the size of the message, whatever count was
    // sent.
    if (*n > c_.Remaining()) {
      return Fail(fmt::format("list of {} elements longer than its message", *n));
    }
    return true;
  }

  // The count of a list that is decoded into the sample: each element costs a whole record,
  // so the elements of one sample are bounded as well.
  bool ElementCount(uint64_t* n) {
    if (!Count(n)) {
      return false;
    }
    // elements_ never passes the limit, so the subtraction cannot wrap. The sum runs over all
    // lists of one sample: the second list gets what the first has left.
    if (*n > kMaxSampleListElements - elements_) {
      return Fail(fmt::format("sample with more than {} list elements", kMaxSampleListElements));
    }
    elements_ += *n;
    return true;
  }

  template <class T>
  bool RecordList(const FieldOp& op, std::optional<std::vector<T>>* v) {
    uint64_t n = 0;
    if (!ElementCount(&n)) {
      return false;
    }
    auto& out = v->emplace();
    // n has passed ElementCount, so the claimed count cannot reserve more than the element limit
    // allows.
    out.reserve(static_cast<size_t>(n));
    for (uint64_t i = 0; i < n; ++i) {
      if (!Record(*op.sub, &out.emplace_back())) {
        return false;
      }
    }
    return true;
  }

  template <class T>
  bool OptionalRecordList(const FieldOp& op, std::optional<std::vector<std::optional<T>>>* v) {
    uint64_t n = 0;
    if (!ElementCount(&n)) {
      return false;
    }
    auto& out = v->emplace();
    out.reserve(static_cast<size_t>(n));
    for (uint64_t i = 0; i < n; ++i) {
      // Gives the element a value before decoding into it, so a sent record with no fields set
      // still counts as present.
      if (!Record(*op.sub, &out.emplace_back().emplace())) {
        return false;
      }
    }
    return true;
  }

  // Creates the record first; one sent with all its fields left out is therefore present with
  // default values.
  template <class T>
  bool OptionalRecord(const FieldOp& op, std::optional<T>* v) {
    return Record(*op.sub, &v->emplace());
  }

  // Skips one value of the described type `id`.
  bool Skip(int64_t id, int depth) {
    if (depth > kMaxDepth) {
      return Fail("values nested too deeply");
    }
    uint64_t u = 0;
    std::string_view s;
    switch (id) {
      case kBoolId:
      case kIntId:
      case kUintId:
      case kFloatId:
        return Uint64(&u);
      case kComplexId:
        return Uint64(&u) && Uint64(&u);
      case kBytesId:
      case kStringId:
        return c_.Bytes(&s) || Short();
      case kAnyId:
        return Any();
      default:
        break;
    }
    const auto it = types_.find(id);
    if (it == types_.end()) {
      return Fail(fmt::format("unknown type id {}", id));
    }
    const WireType& t = *it->second;
    switch (t.kind) {
      case WireKind::kOpaque:
        return c_.Bytes(&s) || Short();
      case WireKind::kArray:
        if (!Count(&u)) {
          return false;
        }
        // The length is in both the description and the value, and the two must agree before the
        // elements are walked.
        if (u != static_cast<uint64_t>(t.len)) {
          return Fail(fmt::format("array of {} elements where {} are described", u, t.len));
        }
        return skipElems(t.elem, u, depth);
      case WireKind::kList:
        return Count(&u) && skipElems(t.elem, u, depth);
      case WireKind::kDictionary:
        if (!Count(&u)) {
          return false;
        }
        // The count is of pairs, key first and then element.
        for (uint64_t i = 0; i < u; ++i) {
          if (!Skip(t.key, depth + 1) || !Skip(t.elem, depth + 1)) {
            return false;
          }
        }
        return true;
      case WireKind::kRecord: {
        int64_t field = -1;
        for (;;) {
          uint64_t delta = 0;
          if (!Uint64(&delta)) {
            return false;
          }
          if (delta == 0) {
            return true;
          }
          // The first test keeps the cast in the second from overflowing; the second checks the
          // room left after the current field.
          if (delta > t.fields.size() ||
              static_cast<int64_t>(delta) > static_cast<int64_t>(t.fields.size()) - 1 - field) {
            return Fail(
                fmt::format("field number out of range in record {}", gofmt::QuoteBounded(t.name)));
          }
          field += static_cast<int64_t>(delta);
          if (!Skip(t.fields[static_cast<size_t>(field)].id, depth + 1)) {
            return false;
          }
        }
      }
    }
    return Fail("bad type");
  }

  // Limit shared by Record and Skip: Record hands depth_ + 1 to Skip, so decoded and skipped
  // levels add up. It bounds the recursion on the stack.
  static constexpr int kMaxDepth = 100;

 private:
  bool skipElems(int64_t elem, uint64_t n, int depth) {
    for (uint64_t i = 0; i < n; ++i) {
      if (!Skip(elem, depth + 1)) {
        return false;
      }
    }
    return true;
  }

  Cursor& c_;
  // Read only while a value is decoded; descriptions arrive in messages of their own.
  const std::map<int64_t, std::unique_ptr<WireType>>& types_;
  std::string err_;
  int depth_ = 0;
  uint64_t elements_ = 0;  // list elements decoded into the sample so far
};

namespace {

using api_client::ExplainError;
using api_client::QuerySample;
using api_client::QueryWarning;
using api_client::RuleResult;

constexpr LocalType kBoolT{LocalKind::kBool};
constexpr LocalType kIntT{LocalKind::kInt};
constexpr LocalType kUintT{LocalKind::kUint};
constexpr LocalType kFloatT{LocalKind::kFloat};
constexpr LocalType kBytesT{LocalKind::kBytes};
constexpr LocalType kTextT{LocalKind::kText};
constexpr LocalType kAnyT{LocalKind::kAny};

// The case numbers are positions in kExplainFields, because engineFor sets op.local to the index
// of the matching entry. Reordering the table without the cases would store values in the wrong
// fields. The same holds for the other decode functions and their tables.
bool decodeExplainField(Decoder& d, const FieldOp& op, void* record) {
  auto& r = *static_cast<api_client::Explain*>(record);
  switch (op.local) {
    case 0:
      return d.Int64(&r.Id);
    case 1:
      return d.Text(&r.SelectType);
    case 2:
      return d.Text(&r.Table);
    case 3:
      return d.Text(&r.Partitions);
    case 4:
      return d.Text(&r.Type);
    case 5:
      return d.Text(&r.PossibleKeys);
    case 6:
      return d.Text(&r.Key);
    case 7:
      return d.Int64(&r.KeyLen);
    case 8:
      return d.Text(&r.Ref);
    case 9:
      return d.Int64(&r.Rows);
    case 10:
      return d.Float32(&r.Filtered);
    case 11:
      return d.Text(&r.Extra);
    default:
      return d.Fail("bad field");
  }
}

constexpr LocalField kExplainFields[] = {
    {"Id", kIntT},    {"SelectType", kTextT},   {"Table", kTextT},     {"Partitions", kTextT},
    {"Type", kTextT}, {"PossibleKeys", kTextT}, {"Key", kTextT},       {"KeyLen", kIntT},
    {"Ref", kTextT},  {"Rows", kIntT},          {"Filtered", kFloatT}, {"Extra", kTextT},
};
constexpr LocalRecord kExplain{"Explain", kExplainFields, decodeExplainField};

bool decodeWarningField(Decoder& d, const FieldOp& op, void* record) {
  auto& r = *static_cast<QueryWarning*>(record);
  switch (op.local) {
    case 0:
      return d.Text(&r.Level);
    case 1:
      return d.Int64(&r.Code);
    case 2:
      return d.Text(&r.Message);
    default:
      return d.Fail("bad field");
  }
}

constexpr LocalField kWarningFields[] = {{"Level", kTextT}, {"Code", kIntT}, {"Message", kTextT}};
constexpr LocalRecord kWarning{"QueryWarning", kWarningFields, decodeWarningField};

bool decodeRuleField(Decoder& d, const FieldOp& op, void* record) {
  auto& r = *static_cast<RuleResult*>(record);
  switch (op.local) {
    case 0:
      return d.Text(&r.Id);
    case 1:
      return d.Text(&r.Message);
    default:
      return d.Fail("bad field");
  }
}

constexpr LocalField kRuleFields[] = {{"Id", kTextT}, {"Message", kTextT}};
constexpr LocalRecord kRule{"RuleResult", kRuleFields, decodeRuleField};

// The default branch is reached only if the field table is longer than the switch.
bool decodeExplainErrorField(Decoder& d, const FieldOp& op, void* record) {
  auto& r = *static_cast<ExplainError*>(record);
  switch (op.local) {
    case 0:
      return d.Int64(&r.Code);
    case 1:
      return d.Text(&r.Message);
    default:
      return d.Fail("bad field");
  }
}

constexpr LocalField kExplainErrorFields[] = {{"Code", kIntT}, {"Message", kTextT}};
constexpr LocalRecord kExplainError{"ExplainError", kExplainErrorFields, decodeExplainErrorField};

// Fields 11, 13, 14 and 15 need op.sub, which engineFor sets for the record and list kinds in
// kSampleFields. A kind changed there must be changed here as well.
bool decodeSampleField(Decoder& d, const FieldOp& op, void* record) {
  auto& r = *static_cast<QuerySample*>(record);
  switch (op.local) {
    case 0:
      return d.Uint64(&r.Query);
    case 1:
      return d.Text(&r.Database);
    case 2:
      return d.Text(&r.User);
    case 3:
      return d.Text(&r.Origin);
    case 4:
      return d.Uint64(&r.Host);
    case 5:
      return d.Uint32(&r.Ts);
    case 6:
      return d.Float64(&r.Latency);
    case 7:
      return d.OptionalText(&r.Text);
    case 8:
      return d.Bool(&r.Truncated);
    case 9:
      return d.Text(&r.SampleError);
    case 10:
      return d.Uint32(&r.SampleWarnings);
    case 11:
      return d.OptionalRecord(op, &r.Explain);
    case 12:
      return d.Any();
    case 13:
      return d.RecordList(op, &r.Warnings);
    case 14:
      return d.OptionalRecordList(op, &r.FailedRules);
    case 15:
      return d.OptionalRecord(op, &r.ExplainError);
    case 16:
      return d.Text(&r.ConnectionId);
    default:
      return d.Fail("bad field");
  }
}

// Kinds must match the sender's exactly: Text is declared as bytes, so a sender that describes it
// as text is refused. Plan accepts just the empty any-value.
constexpr LocalField kSampleFields[] = {
    {"Query", kUintT},
    {"Database", kTextT},
    {"User", kTextT},
    {"Origin", kTextT},
    {"Host", kUintT},
    {"Ts", kUintT},
    {"Latency", kFloatT},
    {"Text", kBytesT},
    {"Truncated", kBoolT},
    {"SampleError", kTextT},
    {"SampleWarnings", kUintT},
    {"Explain", LocalType{LocalKind::kRecord, &kExplain}},
    {"Plan", kAnyT},
    {"Warnings", LocalType{LocalKind::kList, &kWarning}},
    {"FailedRules", LocalType{LocalKind::kList, &kRule}},
    {"ExplainError", LocalType{LocalKind::kRecord, &kExplainError}},
    {"ConnectionId", kTextT},
};
constexpr LocalRecord kSample{"QuerySample", kSampleFields, decodeSampleField};

// Words for error messages. Takes an id that may be undescribed, since mismatches are reported for
// those too.
std::string_view kindName(int64_t id, const std::map<int64_t, std::unique_ptr<WireType>>& types) {
  switch (id) {
    case kBoolId:
      return "boolean";
    case kIntId:
      return "signed integer";
    case kUintId:
      return "unsigned integer";
    case kFloatId:
      return "floating point";
    case kBytesId:
      return "bytes";
    case kStringId:
      return "text";
    case kComplexId:
      return "complex";
    case kAnyId:
      return "any-value";
    default:
      break;
  }
  const auto it = types.find(id);
  if (it == types.end()) {
    return "undescribed type";
  }
  switch (it->second->kind) {
    case WireKind::kArray:
      return "array";
    case WireKind::kList:
      return "list";
    case WireKind::kRecord:
      return "record";
    case WireKind::kDictionary:
      return "dictionary";
    case WireKind::kOpaque:
      return "self-encoded type";
  }
  return "?";
}

// The scalar kinds, matched one to one with the predefined ids.
int64_t scalarId(LocalKind k) {
  switch (k) {
    case LocalKind::kBool:
      return kBoolId;
    case LocalKind::kInt:
      return kIntId;
    case LocalKind::kUint:
      return kUintId;
    case LocalKind::kFloat:
      return kFloatId;
    case LocalKind::kBytes:
      return kBytesId;
    case LocalKind::kText:
      return kStringId;
    case LocalKind::kAny:
      return kAnyId;
    default:
      // Records and lists have no fixed id; engineFor handles both before it comes here.
      return 0;
  }
}

// Reads a record of the description encoding: (field increase, value) pairs ending with 0.
// `field` is called with each field number and must consume its value.
template <class Fn>
bool descRecord(Cursor& c, int maxField, Fn&& field) {
  // Uses the same counting from -1 as Decoder::Record. maxField is the last valid number: with
  // maxField 1 and f at 1, the room is 0 and only the closing 0 is accepted.
  int64_t f = -1;
  for (;;) {
    uint64_t delta = 0;
    if (!c.Uint(&delta)) {
      return false;
    }
    if (delta == 0) {
      return true;
    }
    if (delta > static_cast<uint64_t>(maxField - f)) {
      return false;
    }
    f += static_cast<int64_t>(delta);
    if (!field(static_cast<int>(f))) {
      return false;
    }
  }
}

bool commonPart(Cursor& c, WireType* t) {
  return descRecord(c, 1, [&](int f) {
    if (f == 0) {
      std::string_view name;
      if (!c.Bytes(&name)) {
        return false;
      }
      t->name.assign(name);
      return true;
    }
    // The id repeated in the common part is read to move past it and then dropped; the table is
    // keyed by the id at the start of the message.
    int64_t id = 0;
    return c.Int(&id);
  });
}

}  // namespace

}  // namespace internal

using internal::Cursor;
using internal::Engine;
using internal::FieldOp;
using internal::LocalKind;
using internal::LocalRecord;
using internal::WireKind;
using internal::WireType;

namespace {
constexpr size_t kReadBufferBytes = 4096;
// A message buffer larger than this is given back after its message rather than kept for the
// next one.
constexpr size_t kKeptMessageBytes = size_t{1} << 20;
// What an entry of the type table or of the engine table costs beside its own record: the
// tree node that holds it and the allocation that holds the record.
constexpr size_t kEntryOverheadBytes = 64;

// An estimate for the budget, with names counted by length on top of the structs, so that many
// long names use it up as well as many types do.
size_t typeBytes(const WireType& t) {
  size_t n = kEntryOverheadBytes + sizeof(WireType) + t.name.size();
  for (const internal::WireField& f : t.fields) {
    n += sizeof(internal::WireField) + f.name.size();
  }
  return n;
}

size_t engineBytes(const Engine& e) {
  return kEntryOverheadBytes + sizeof(Engine) + e.ops.size() * sizeof(FieldOp);
}

Error tableFull() {
  return Error(
      fmt::format("type descriptions of the stream take more than {} bytes", kMaxTypeTableBytes));
}
}  // namespace

// The reader pulls bytes through read, which must return 0 at the end of the stream and otherwise
// the number of bytes it stored.
SampleStreamReader::SampleStreamReader(ReadFunc read)
    : read_(std::move(read)), buf_(kReadBufferBytes) {}

// Defined here because destroying the owned types and plans needs their complete definitions.
SampleStreamReader::~SampleStreamReader() = default;

// Overwrites the buffer from its start, so it may be called only when pos_ == end_; unread bytes
// would be lost. The text "EOF" matters: callers compare it to tell an end between messages from
// one inside a message.
Result<void> SampleStreamReader::fill() {
  auto n = read_(std::span<char>(buf_.data(), buf_.size()));
  if (!n) {
    return Fail(n.error());
  }
  if (*n == 0) {
    return Fail("EOF");
  }
  pos_ = 0;
  end_ = *n;
  return {};
}

// Same number encoding as Cursor::Uint, but read from the stream, where the bytes may be split
// between two fills.
Result<uint64_t> SampleStreamReader::readHeaderUint() {
  auto next = [this]() -> Result<unsigned char> {
    if (pos_ == end_) {
      if (auto r = fill(); !r) {
        return Fail(r.error());
      }
    }
    return static_cast<unsigned char>(buf_[pos_++]);
  };
  auto first = next();
  if (!first) {
    // An end before the first byte is passed on as plain "EOF", the normal end of the stream; once
    // a prefix has begun, an end becomes "unexpected EOF".
    return Fail(first.error());
  }
  if (*first < 0x80) {
    return *first;
  }
  const int n = -static_cast<int>(static_cast<signed char>(*first));
  if (n > 8) {
    return Fail(fmt::format("bad message length prefix 0x{:02x}", *first));
  }
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) {
    auto b = next();
    if (!b) {
      return Fail(b.error().Message() == "EOF" ? Error("unexpected EOF") : b.error());
    }
    v = (v << 8) | *b;
  }
  return v;
}

// Leaves exactly one message, without its length prefix, in msg_. Bytes read ahead stay in buf_
// for the next call. A failure can leave the reader inside a message.
Result<void> SampleStreamReader::readMessage() {
  auto len = readHeaderUint();
  if (!len) {
    return Fail(len.error());
  }
  if (*len > kMaxSampleMessageBytes) {
    return Fail(fmt::format("message of {} bytes is longer than the limit of {} bytes", *len,
                            kMaxSampleMessageBytes));
  }
  if (*len == 0) {
    return Fail("empty message");
  }
  const auto want = static_cast<size_t>(*len);
  msg_.clear();
  // clear() keeps the capacity, so a single large message would otherwise hold its memory for the
  // rest of the stream.
  if (msg_.capacity() > kKeptMessageBytes) {
    std::string().swap(msg_);
  }
  // The buffer grows with the bytes that have arrived, at most doubling, never to the claimed
  // length at once.
  while (msg_.size() < want) {
    if (pos_ < end_) {
      const size_t take = std::min(want - msg_.size(), end_ - pos_);
      msg_.append(buf_.data() + pos_, take);
      pos_ += take;
      continue;
    }
    const size_t missing = want - msg_.size();
    // A short rest goes through the buffer, which may read ahead into the next messages and saves
    // calls to read_.
    if (missing < kReadBufferBytes) {
      if (auto r = fill(); !r) {
        return Fail(r.error().Message() == "EOF" ? Error("unexpected EOF") : r.error());
      }
      continue;
    }
    // Large remainders are read straight into the message.
    const size_t have = msg_.size();
    // Asks for no more than is missing, so nothing of the next message lands in msg_. For 100000
    // bytes from an empty buffer and full reads, the chunks are 4096, 4096, 8192, 16384, 32768 and
    // the last 34464.
    const size_t chunk = std::min(missing, std::max(kReadBufferBytes, have));
    msg_.resize(have + chunk);
    auto n = read_(std::span<char>(msg_.data() + have, chunk));
    if (!n || *n == 0) {
      return Fail(!n ? n.error() : Error("unexpected EOF"));
    }
    // Cuts the buffer back to what arrived, as a read may return less than it was asked for.
    msg_.resize(have + *n);
  }
  return {};
}

// Parses a description and adds it to the type table. The outer record has seven possible fields,
// one for each form a type can take, and exactly one must be present. Ids inside it are not
// resolved here, so types may refer to one another in any order.
Result<void> SampleStreamReader::defineType(int64_t id, Cursor& c) {
  if (id <= internal::kAnyId) {
    return Fail(fmt::format("description of predefined type id {}", id));
  }
  // Refusing a second description keeps existing entries unchanged, and cached plans made from
  // them stay valid.
  if (types_.contains(id)) {
    return Fail(fmt::format("type id {} described twice", id));
  }
  auto t = std::make_unique<WireType>();
  int present = 0;
  uint64_t fieldCount = 0;
  const bool ok = internal::descRecord(c, 6, [&](int f) {
    ++present;
    WireType& w = *t;
    switch (f) {
      case 0:  // array: common part, element, length
        w.kind = WireKind::kArray;
        return internal::descRecord(c, 2, [&](int g) {
          return g == 0 ? internal::commonPart(c, &w) : g == 1 ? c.Int(&w.elem) : c.Int(&w.len);
        });
      case 1:  // list: common part, element
        w.kind = WireKind::kList;
        return internal::descRecord(
            c, 1, [&](int g) { return g == 0 ? internal::commonPart(c, &w) : c.Int(&w.elem); });
      case 2:  // record: common part, fields
        w.kind = WireKind::kRecord;
        return internal::descRecord(c, 1, [&](int g) {
          if (g == 0) {
            return internal::commonPart(c, &w);
          }
          uint64_t n = 0;
          if (!c.Uint(&n) || n > c.Remaining()) {
            return false;
          }
          // Kept outside the lambdas, which can only report failure, so that the field limit gets
          // its own message below.
          fieldCount = n;
          if (n > kMaxDescriptionFields) {
            return false;
          }
          w.fields.reserve(static_cast<size_t>(n));
          for (uint64_t i = 0; i < n; ++i) {
            internal::WireField& field = w.fields.emplace_back();
            const bool fieldOk = internal::descRecord(c, 1, [&](int h) {
              if (h == 0) {
                std::string_view name;
                if (!c.Bytes(&name)) {
                  return false;
                }
                field.name.assign(name);
                return true;
              }
              return c.Int(&field.id);
            });
            if (!fieldOk) {
              return false;
            }
          }
          return true;
        });
      case 3:  // dictionary: common part, key, element
        w.kind = WireKind::kDictionary;
        return internal::descRecord(c, 2, [&](int g) {
          return g == 0 ? internal::commonPart(c, &w) : g == 1 ? c.Int(&w.key) : c.Int(&w.elem);
        });
      default:  // types that encode themselves: common part only
        w.kind = WireKind::kOpaque;
        return internal::descRecord(c, 0, [&](int) { return internal::commonPart(c, &w); });
    }
  });
  // Tested before ok, which is false in this case too and would give the general message.
  if (fieldCount > kMaxDescriptionFields) {
    return Fail(fmt::format("description of type id {} with more than {} fields", id,
                            kMaxDescriptionFields));
  }
  if (!ok || present != 1 || c.Remaining() != 0) {
    return Fail(fmt::format("malformed description of type id {}", id));
  }
  // Skip compares the length as unsigned, so a negative one is refused at definition.
  if (t->kind == WireKind::kArray && t->len < 0) {
    return Fail(fmt::format("malformed description of type id {}", id));
  }
  const size_t cost = typeBytes(*t);
  // tableBytes_ stays within the limit, so the subtraction cannot wrap. The cost is charged before
  // the type is stored.
  if (cost > kMaxTypeTableBytes - tableBytes_) {
    return Fail(tableFull());
  }
  tableBytes_ += cost;
  types_.emplace(id, std::move(t));
  return {};
}

// Builds, or finds in the cache, the plan for decoding described type wireId into the LocalRecord
// at localPtr. It recurses along the agent's nested records, which contain no cycle, so a
// described type that contains itself cannot make it loop. Sub-plans built before a failure stay
// cached and charged.
Result<const Engine*> SampleStreamReader::engineFor(int64_t wireId, const void* localPtr) {
  const auto key = std::make_pair(wireId, localPtr);
  if (auto it = engines_.find(key); it != engines_.end()) {
    return it->second.get();
  }
  const auto& local = *static_cast<const LocalRecord*>(localPtr);
  const auto wt = types_.find(wireId);
  if (wt == types_.end() || wt->second->kind != WireKind::kRecord) {
    return Fail(fmt::format("type mismatch: {} sent where record {} is expected",
                            internal::kindName(wireId, types_), local.name));
  }
  const WireType& wire = *wt->second;
  auto e = std::make_unique<Engine>();
  e->local = &local;
  bool matched = false;
  for (const internal::WireField& wf : wire.fields) {
    // Added before the name is looked up, so that positions in ops keep step with the sender's
    // field numbers.
    FieldOp& op = e->ops.emplace_back();
    op.wireId = wf.id;
    const auto lf = std::find_if(local.fields.begin(), local.fields.end(),
                                 [&](const internal::LocalField& f) { return f.name == wf.name; });
    if (lf == local.fields.end()) {
      // local stays -1 and the field is skipped by its type. An undescribed type here causes an
      // error only when a value carries the field.
      continue;
    }
    const auto mismatch = [&] {
      return Fail(fmt::format("type mismatch in field {}.{}: {} sent", local.name, wf.name,
                              internal::kindName(wf.id, types_)));
    };
    op.local = static_cast<int>(lf - local.fields.begin());
    matched = true;
    if (lf->type.kind == LocalKind::kRecord) {
      auto sub = engineFor(wf.id, lf->type.record);
      if (!sub) {
        return Fail(sub.error());
      }
      op.sub = *sub;
    } else if (lf->type.kind == LocalKind::kList) {
      const auto lt = types_.find(wf.id);
      if (lt == types_.end() || lt->second->kind != WireKind::kList) {
        return mismatch();
      }
      // The elements must be a described record themselves; this call fails for a list of scalars.
      auto sub = engineFor(lt->second->elem, lf->type.record);
      if (!sub) {
        return Fail(sub.error());
      }
      op.sub = *sub;
    } else if (internal::scalarId(lf->type.kind) != wf.id) {
      return mismatch();
    }
  }
  // With no common field, values would decode to empty samples, so the record is taken for a
  // different type. One match is enough; the agent's other fields keep their defaults.
  if (!matched) {
    return Fail(fmt::format("type mismatch: no field of record {} matches the sent record {}",
                            local.name, gofmt::QuoteBounded(wire.name)));
  }
  const size_t cost = engineBytes(*e);
  if (cost > kMaxTypeTableBytes - tableBytes_) {
    return Fail(tableFull());
  }
  tableBytes_ += cost;
  // Taken before the move; the plan itself stays where it is on the heap, so the pointer holds for
  // as long as the table entry does.
  const Engine* out = e.get();
  engines_.emplace(key, std::move(e));
  return out;
}

// Returns the next sample, working through any descriptions before it. A message starts with a
// signed type id: negative for a description, otherwise for a value. FF 81 reads as 129 and then
// as -65, which describes type 65. sample is untouched until a value is about to be decoded; after
// a decoding error it may be partly filled.
Result<void> SampleStreamReader::Next(api_client::QuerySample* sample) {
  for (;;) {
    if (auto r = readMessage(); !r) {
      return r;
    }
    Cursor c(msg_);
    int64_t id = 0;
    if (!c.Int(&id)) {
      return Fail("malformed type id");
    }
    if (id < 0) {
      // The smallest int64_t has no positive counterpart, so negating it below would overflow.
      if (id == std::numeric_limits<int64_t>::min()) {
        return Fail("malformed type id");
      }
      if (auto r = defineType(-id, c); !r) {
        return r;
      }
      continue;
    }
    // Consecutive samples of one type reuse the last plan without a table lookup; the null test
    // covers the first value.
    if (id != lastId_ || lastEngine_ == nullptr) {
      auto e = engineFor(id, &internal::kSample);
      if (!e) {
        return Fail(e.error());
      }
      lastId_ = id;
      lastEngine_ = *e;
    }
    *sample = api_client::QuerySample{};
    internal::Decoder d(c, types_);
    if (!d.Record(*lastEngine_, sample)) {
      return Fail(d.Err());
    }
    // Leftover bytes mean that the value and its description disagree, so the sample is refused
    // although it decoded.
    if (c.Remaining() != 0) {
      return Fail(fmt::format("{} bytes left over after a value", c.Remaining()));
    }
    return {};
  }
}

}  // namespace qz::metricagent::samples
