/*
 * Writes JSON text piece by piece and reads parsed JSON into typed variables. JsonWriter appends
 * to one string and places commas with a stack of flags, one per open container, so Begin and End
 * calls must pair up and a Key must come before each value in an object. A number that cannot be
 * written does not stop the writer; the error waits until Finish. For input, ParseJson reports
 * failure as an empty optional and ParseJsonDocument gives the reason. The Read functions then
 * convert single values and return false when type or range does not fit.
 */
#include "api_client/records/internal/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iterator>
#include <limits>
#include <system_error>
#include <utility>

#include "core/gofmt/quote.h"

namespace qz::api_client::internal {

namespace {

// Bytes that a JSON text may not hold raw, or that are escaped so that the text can be
// embedded in HTML, are written as \u00XX.
void appendUnicodeEscape(std::string& out, unsigned int codePoint) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) {
    out.push_back(kHex[(codePoint >> shift) & 0x0f]);
  }
}

// utf8SequenceLength returns the length of the well-formed UTF-8 sequence that starts at s[i],
// or 0 when the byte there does not start one (stray continuation byte, overlong form,
// surrogate, beyond U+10FFFF, or cut short).
std::size_t utf8SequenceLength(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const auto inRange = [&](std::size_t k, unsigned char lo, unsigned char hi) {
    // The size test comes first, so a sequence cut short by the end of the text fails without
    // reading past it.
    return k < s.size() && byte(k) >= lo && byte(k) <= hi;
  };
  const unsigned char b0 = byte(i);
  // Lead bytes c0 and c1 could only begin overlong forms of ASCII, so the range starts at c2.
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    return inRange(i + 1, 0x80, 0xbf) ? 2 : 0;
  }
  if (b0 >= 0xe0 && b0 <= 0xef) {
    // After e0, a second byte below a0 would be an overlong form; after ed, one above 9f would be
    // a surrogate.
    const unsigned char lo = b0 == 0xe0 ? 0xa0 : 0x80;
    const unsigned char hi = b0 == 0xed ? 0x9f : 0xbf;
    return inRange(i + 1, lo, hi) && inRange(i + 2, 0x80, 0xbf) ? 3 : 0;
  }
  if (b0 >= 0xf0 && b0 <= 0xf4) {
    // After f0, a second byte below 90 would be an overlong form; after f4, one above 8f would go
    // beyond U+10FFFF.
    const unsigned char lo = b0 == 0xf0 ? 0x90 : 0x80;
    const unsigned char hi = b0 == 0xf4 ? 0x8f : 0xbf;
    return inRange(i + 1, lo, hi) && inRange(i + 2, 0x80, 0xbf) && inRange(i + 3, 0x80, 0xbf) ? 4
                                                                                              : 0;
  }
  return 0;
}

template <class Int>
void appendInteger(std::string& out, Int value) {
  // digits10 is one less than the longest value may need, so the extra room covers that digit and
  // a sign. For uint64_t it is 19 + 3 = 22 bytes for at most 20 digits, which is why the result
  // needs no error check.
  char buf[std::numeric_limits<Int>::digits10 + 3];
  const auto result = std::to_chars(std::begin(buf), std::end(buf), value);
  out.append(buf, result.ptr);
}

// Without a precision, to_chars gives the shortest text that reads back to the same Float. The
// type matters: 0.1f prints as 0.1, but widened to double first it would print as
// 0.10000000149011612. Nothing is appended on failure.
template <class Float>
Result<void> appendFloating(std::string& out, Float value) {
  if (std::isnan(value)) {
    return Fail("json: unsupported value: NaN");
  }
  if (std::isinf(value)) {
    return Fail(value > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
  }
  const Float magnitude = std::fabs(value);
  // 0.000001 is still written plainly, 1e-7 gets an exponent. Zero is excluded because it lies
  // below the lower limit and would otherwise get an exponent as well.
  const bool exponent = magnitude != 0 && (magnitude < Float(1e-6) || magnitude >= Float(1e21));
  // Long enough for any shortest fixed form below 1e21 and for any exponent form.
  char buf[64];
  const auto result =
      std::to_chars(std::begin(buf), std::end(buf), value,
                    exponent ? std::chars_format::scientific : std::chars_format::fixed);
  if (result.ec != std::errc()) {
    return Fail("json: cannot format number");
  }
  std::string_view text(buf, static_cast<std::size_t>(result.ptr - buf));
  if (exponent) {
    // to_chars pads the exponent to two digits ("1e-07"); JSON texts conventionally do not.
    const std::size_t digits = text.find('e') + 2;
    // digits is the index just past the 'e' and the sign. In "1e-07" two characters remain and the
    // first is 0, so the result is "1e-7"; "1e+21" keeps both.
    if (text.size() - digits == 2 && text[digits] == '0') {
      out.append(text.substr(0, digits));
      out.append(text.substr(digits + 1));
      return {};
    }
  }
  out.append(text);
  return {};
}

constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The inverse of kBase64Alphabet. It gives -1 for '=' too, so the caller has to recognize padding
// first.
int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') {
    return c - 'A';
  }
  if (c >= 'a' && c <= 'z') {
    return c - 'a' + 26;
  }
  if (c >= '0' && c <= '9') {
    return c - '0' + 52;
  }
  if (c == '+') {
    return 62;
  }
  if (c == '/') {
    return 63;
  }
  return -1;
}

// Deeper nesting than this is refused before parsing: copying a parsed value recurses once
// per level, and a hostile response must not be able to exhaust a task's stack that way. The
// service's records nest a handful of levels.
constexpr int kMaxDepth = 1000;

// A single pass without recursion, run on text that is not yet validated: mismatched brackets are
// only counted and left for the parser to refuse.
bool nestedTooDeep(std::string_view text) {
  int depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      // Skips the escaped character, so that \" does not end the string and brackets after it are
      // still taken as text.
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) {
        return true;
      }
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

// The library's own words in an error message stay well below this.
constexpr std::size_t kMaxReasonBytes = 512;

bool plainText(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7f;
  });
}

// reasonKeepingParser builds the document like the library's own parser and keeps the text
// of the first error instead of throwing it. The library quotes the token it stopped at
// ("last read: '...'") as it found it, bytes of the parsed text included; those come from
// outside (a response body, a fault file another process left), so a token that is not
// plain printable ASCII of bounded length is shown by gofmt::ShowBounded instead.
template <class Doc>
class reasonKeepingParser : public nlohmann::detail::json_sax_dom_parser<Doc> {
 public:
  explicit reasonKeepingParser(Doc& doc)
      : nlohmann::detail::json_sax_dom_parser<Doc>(doc, /*allow_exceptions=*/false) {}

  // The library's parser is a template over the handler type, so it calls this method in place of
  // the base class's one.
  template <class Exception>
  bool parse_error(std::size_t position, const std::string& lastToken, const Exception& ex) {
    if (reason_.empty()) {
      // The library's messages start with an internal tag in brackets; the rest says what
      // and where ("parse error at line 1, column 7: ...").
      std::string_view what = ex.what();
      if (const auto close = what.find("] "); close != std::string_view::npos) {
        what.remove_prefix(close + 2);
      }
      reason_ = std::string(what);
      std::string rest = reason_;  // the message without the token
      // The token is cut out of a copy, so that what remains should be the library's words alone
      // and can be tested separately from the token.
      const std::string excerpt = "'" + lastToken + "'";
      if (const auto at = reason_.find(excerpt); at != std::string::npos) {
        rest.erase(at, excerpt.size());
        if (const std::string shown = gofmt::ShowBounded(lastToken); shown != lastToken) {
          reason_.replace(at, excerpt.size(), shown);
        }
      }
      // Should the message hold any other part of the parsed text, all of it is quoted.
      if (!plainText(rest) || rest.size() > kMaxReasonBytes) {
        reason_ = gofmt::QuoteBounded(reason_, kMaxReasonBytes);
      }
    }
    // With exceptions off, the base class marks the parse as failed and returns false, which stops
    // the parser.
    return nlohmann::detail::json_sax_dom_parser<Doc>::parse_error(position, lastToken, ex);
  }

  const std::string& Reason() const { return reason_; }

 private:
  std::string reason_;
};

}  // namespace

// ---- encoding ----

void AppendString(std::string& out, std::string_view s) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    // Unsigned, because where char is signed a byte from 0x80 up would be negative and pass the
    // ASCII test below.
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '<':
        case '>':
        case '&':
          appendUnicodeEscape(out, c);
          break;
        default:
          if (c < 0x20) {
            appendUnicodeEscape(out, c);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    const std::size_t n = utf8SequenceLength(s, i);
    // Each bad byte is replaced by itself and scanning resumes at the next one, so a three-byte
    // sequence cut to two bytes gives two U+FFFD.
    if (n == 0) {
      appendUnicodeEscape(out, 0xfffd);
      ++i;
      continue;
    }
    // U+2028 and U+2029 end a line in script source; they are E2 80 A8 and E2 80 A9.
    if (n == 3 && c == 0xe2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xfe) == 0xa8) {
      // The mask 0xfe above matches a8 and a9 alike; the lowest bit then tells them apart, so a9
      // gives 0x2028 | 1 = 0x2029.
      appendUnicodeEscape(out, 0x2028u | (static_cast<unsigned char>(s[i + 2]) & 1u));
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out.push_back('"');
}

void AppendUnsigned(std::string& out, std::uint64_t value) { appendInteger(out, value); }

void AppendSigned(std::string& out, std::int64_t value) { appendInteger(out, value); }

Result<void> AppendFloat(std::string& out, double value) { return appendFloating(out, value); }

Result<void> AppendFloat32(std::string& out, float value) { return appendFloating(out, value); }

std::string Base64(std::string_view bytes) {
  std::string out;
  // Rounds up to whole groups of three: 4 bytes need (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  const auto at = [&bytes](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  // Written as i + 2 < size because size - 2 is unsigned and would wrap around for inputs shorter
  // than two bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out.push_back(kBase64Alphabet[(v >> 18) & 63]);
    out.push_back(kBase64Alphabet[(v >> 12) & 63]);
    out.push_back(kBase64Alphabet[(v >> 6) & 63]);
    out.push_back(kBase64Alphabet[v & 63]);
  }
  if (i + 1 == bytes.size()) {
    // One byte fills two characters, the second padded with zero bits: "M" (0x4d) gives the
    // indexes 19 and 16, thus "TQ==".
    const unsigned v = at(i) << 16;
    out.push_back(kBase64Alphabet[(v >> 18) & 63]);
    out.push_back(kBase64Alphabet[(v >> 12) & 63]);
    out += "==";
  } else if (i + 2 == bytes.size()) {
    // Two bytes fill 16 of the 18 bits in three characters: "Ma" gives "TWE=".
    const unsigned v = (at(i) << 16) | (at(i + 1) << 8);
    out.push_back(kBase64Alphabet[(v >> 18) & 63]);
    out.push_back(kBase64Alphabet[(v >> 12) & 63]);
    out.push_back(kBase64Alphabet[(v >> 6) & 63]);
    out.push_back('=');
  }
  return out;
}

// Empty text decodes to an empty string, which is distinct from the nullopt that signals malformed
// text.
std::optional<std::string> DecodeBase64(std::string_view text) {
  // Line breaks are ignored, as in MIME bodies.
  std::string clean;
  clean.reserve(text.size());
  for (const char c : text) {
    if (c != '\r' && c != '\n') {
      clean.push_back(c);
    }
  }
  // This makes padding mandatory: "TQ" is refused, "TQ==" is one byte.
  if (clean.size() % 4 != 0) {
    return std::nullopt;
  }
  std::string out;
  out.reserve(clean.size() / 4 * 3);
  for (std::size_t i = 0; i < clean.size(); i += 4) {
    const bool last = i + 4 == clean.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = clean[i + static_cast<std::size_t>(k)];
      // Only the last two places of the last group may be padding. Anywhere else '=' goes on to
      // base64Value and is refused.
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) {
        return std::nullopt;  // data after padding
      }
      v[k] = base64Value(c);
      if (v[k] < 0) {
        return std::nullopt;
      }
    }
    const unsigned bits = (static_cast<unsigned>(v[0]) << 18) |
                          (static_cast<unsigned>(v[1]) << 12) | (static_cast<unsigned>(v[2]) << 6) |
                          static_cast<unsigned>(v[3]);
    out.push_back(static_cast<char>((bits >> 16) & 0xff));
    // Each '=' takes one byte off the group: "TQ==" has pad 2 and yields only 0x4d.
    if (pad < 2) {
      out.push_back(static_cast<char>((bits >> 8) & 0xff));
    }
    if (pad < 1) {
      out.push_back(static_cast<char>(bits & 0xff));
    }
  }
  return out;
}

// Has to run before any value is written. After a key it only clears the flag, since Key has dealt
// with the comma; in an array it puts a comma before every element but the first; with no
// container open it does nothing.
void JsonWriter::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!hasMember_.empty()) {
    if (hasMember_.back()) {
      out_.push_back(',');
    }
    hasMember_.back() = true;
  }
}

// The object is itself a value of the enclosing container, so beforeValue must see that
// container's flag before the new one is pushed.
JsonWriter& JsonWriter::BeginObject() {
  beforeValue();
  out_.push_back('{');
  hasMember_.push_back(false);
  return *this;
}

// Needs a matching BeginObject, as popping an empty stack is undefined. The enclosing container's
// flag was set when this object began, so the next sibling gets its comma.
JsonWriter& JsonWriter::EndObject() {
  out_.push_back('}');
  hasMember_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::BeginArray() {
  beforeValue();
  out_.push_back('[');
  hasMember_.push_back(false);
  return *this;
}

JsonWriter& JsonWriter::EndArray() {
  out_.push_back(']');
  hasMember_.pop_back();
  return *this;
}

// Needs an open object, because back() on an empty stack is undefined. In {"a":1,"b":2} the comma
// is written here, and afterKey_ keeps the value 2 from adding another.
JsonWriter& JsonWriter::Key(std::string_view key) {
  if (hasMember_.back()) {
    out_.push_back(',');
  }
  hasMember_.back() = true;
  AppendString(out_, key);
  out_.push_back(':');
  afterKey_ = true;
  return *this;
}

JsonWriter& JsonWriter::String(std::string_view s) {
  beforeValue();
  AppendString(out_, s);
  return *this;
}

JsonWriter& JsonWriter::Unsigned(std::uint64_t value) {
  beforeValue();
  AppendUnsigned(out_, value);
  return *this;
}

JsonWriter& JsonWriter::Signed(std::int64_t value) {
  beforeValue();
  AppendSigned(out_, value);
  return *this;
}

// Digits never need escaping, so the quotes are added directly without AppendString.
JsonWriter& JsonWriter::QuotedUnsigned(std::uint64_t value) {
  beforeValue();
  out_.push_back('"');
  AppendUnsigned(out_, value);
  out_.push_back('"');
  return *this;
}

// On failure the value is missing from the text, which is then no longer valid JSON. The first
// error is kept and makes Finish return it in place of the text.
JsonWriter& JsonWriter::Float(double value) {
  beforeValue();
  if (auto ok = AppendFloat(out_, value); !ok && !err_) {
    err_ = ok.error();
  }
  return *this;
}

JsonWriter& JsonWriter::Float32(float value) {
  beforeValue();
  if (auto ok = AppendFloat32(out_, value); !ok && !err_) {
    err_ = ok.error();
  }
  return *this;
}

JsonWriter& JsonWriter::Bool(bool value) {
  beforeValue();
  out_ += value ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::Null() {
  beforeValue();
  out_ += "null";
  return *this;
}

// Walks the tree with its own stack instead of recursion, so the call depth stays the same however
// deep the value nests. For {"a":[1]} the object is pushed, key a is written, the array is pushed,
// 1 is written, and both are closed in turn. Frames point into root, which must not change
// meanwhile.
JsonWriter& JsonWriter::Value(const Json& root) {
  struct Frame {
    const Json* container;
    Json::const_iterator next;
  };
  std::vector<Frame> stack;
  // Writes a scalar, or opens a container and leaves it on the stack.
  const auto start = [this, &stack](const Json& v) {
    switch (v.type()) {
      case Json::value_t::object:
        BeginObject();
        stack.push_back({&v, v.cbegin()});
        break;
      case Json::value_t::array:
        BeginArray();
        stack.push_back({&v, v.cbegin()});
        break;
      case Json::value_t::string:
        String(v.get_ref<const std::string&>());
        break;
      case Json::value_t::boolean:
        Bool(v.get<bool>());
        break;
      case Json::value_t::number_integer:
        Signed(v.get<std::int64_t>());
        break;
      // The library keeps non-negative parsed integers in this separate type, so values above the
      // int64_t maximum are written exactly.
      case Json::value_t::number_unsigned:
        Unsigned(v.get<std::uint64_t>());
        break;
      case Json::value_t::number_float:
        Float(v.get<double>());
        break;
      case Json::value_t::null:
      case Json::value_t::discarded:
        Null();
        break;
      case Json::value_t::binary:
        // The null keeps the commas and keys in step; the error set below still makes Finish fail.
        Null();
        if (!err_) {
          err_ = Error("json: unsupported type: binary");
        }
        break;
    }
  };
  start(root);
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.container->cend()) {
      if (top.container->is_object()) {
        EndObject();
      } else {
        EndArray();
      }
      stack.pop_back();
      continue;
    }
    // The iterator must advance before start runs: a push there may move the frames and leave top
    // dangling.
    const auto it = top.next++;
    if (top.container->is_object()) {
      Key(it.key());
    }
    start(*it);  // may grow the stack; `top` is not used after this
  }
  return *this;
}

// Moves the text or the error out, hence callable only on an rvalue; the writer is spent
// afterwards. Each opened container must have been closed by then.
Result<std::string> JsonWriter::Finish() && {
  if (err_) {
    return std::unexpected(std::move(*err_));
  }
  return std::move(out_);
}

// ---- decoding ----

std::optional<Json> ParseJson(std::string_view text) {
  if (nestedTooDeep(text)) {
    return std::nullopt;
  }
  // The nullptr means no parser callback. With exceptions off, malformed text shows up as a
  // discarded value.
  Json doc = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) {
    return std::nullopt;
  }
  return doc;
}

Result<nlohmann::json> ParseJsonDocument(std::string_view text) {
  nlohmann::json doc;
  reasonKeepingParser<nlohmann::json> parser(doc);
  const bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &parser);
  // Trailing text after the first value also counts as an error, since sax_parse is strict by
  // default. The fixed message covers a failure that left no reason.
  if (!ok || parser.Reason().size() > 0) {
    return Fail(parser.Reason().empty() ? "malformed JSON" : parser.Reason());
  }
  return doc;
}

// Null counts as success and leaves out as it was, so a default set by the caller survives. A
// wrong type leaves it alone too but returns false. The readers for booleans and numbers below do
// the same.
bool ReadString(const Json& v, std::string& out) {
  if (v.is_null()) {
    return true;
  }
  if (!v.is_string()) {
    return false;
  }
  out = v.get<std::string>();
  return true;
}

bool ReadBool(const Json& v, bool& out) {
  if (v.is_null()) {
    return true;
  }
  if (!v.is_boolean()) {
    return false;
  }
  out = v.get<bool>();
  return true;
}

bool ReadUint64(const Json& v, std::uint64_t& out) {
  if (v.is_null()) {
    return true;
  }
  // The parser gives this type to integers without a minus sign that fit in 64 bits. -1, 1.0 and
  // larger numbers have other types and are refused.
  if (v.type() != Json::value_t::number_unsigned) {
    return false;
  }
  out = v.get<std::uint64_t>();
  return true;
}

bool ReadUint32(const Json& v, std::uint32_t& out) {
  // Starts from the current value, so that a null, which ReadUint64 leaves alone, writes the same
  // number back. 4294967296 is one too large and returns false with out unchanged.
  std::uint64_t wide = out;
  if (!ReadUint64(v, wide) || wide > std::numeric_limits<std::uint32_t>::max()) {
    return false;
  }
  out = static_cast<std::uint32_t>(wide);
  return true;
}

bool ReadInt64(const Json& v, std::int64_t& out) {
  if (v.is_null()) {
    return true;
  }
  if (v.type() == Json::value_t::number_integer) {
    out = v.get<std::int64_t>();
    return true;
  }
  // A parsed 5 arrives as unsigned and -5 as integer, so both types must be accepted.
  if (v.type() == Json::value_t::number_unsigned) {
    const auto u = v.get<std::uint64_t>();
    // Compared as unsigned, because 2^63 and above would turn negative in the cast below.
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return false;
    }
    out = static_cast<std::int64_t>(u);
    return true;
  }
  return false;
}

bool ReadFloat(const Json& v, double& out) {
  if (v.is_null()) {
    return true;
  }
  // Integers count as numbers here, so 3 is read as 3.0.
  if (!v.is_number()) {
    return false;
  }
  out = v.get<double>();
  return true;
}

bool ReadFloat32(const Json& v, float& out) {
  double wide = out;
  // The range is checked before narrowing, since converting a double outside float's range is
  // undefined; 1e39 is refused.
  if (!ReadFloat(v, wide) || std::fabs(wide) > std::numeric_limits<float>::max()) {
    return false;
  }
  out = static_cast<float>(wide);
  return true;
}

bool ReadQuotedUint64(const Json& v, std::uint64_t& out) {
  if (v.is_null()) {
    return true;
  }
  if (!v.is_string()) {
    return false;
  }
  const auto& text = v.get_ref<const std::string&>();
  std::uint64_t n = 0;
  const char* end = text.data() + text.size();
  const auto result = std::from_chars(text.data(), end, n);
  // Refuses "", "-1" and "12x" as well as numbers beyond 64 bits. Leading zeros are accepted,
  // unlike in the strict reader: "007" gives 7.
  if (text.empty() || text[0] < '0' || text[0] > '9' || result.ec != std::errc() ||
      result.ptr != end) {
    return false;
  }
  out = n;
  return true;
}

bool ReadBase64(const Json& v, std::optional<std::string>& out) {
  if (v.is_null()) {
    // Null is a value of its own here and clears out, whereas "" gives present but empty bytes.
    out.reset();
    return true;
  }
  if (!v.is_string()) {
    return false;
  }
  auto bytes = DecodeBase64(v.get_ref<const std::string&>());
  if (!bytes) {
    return false;
  }
  out = std::move(*bytes);
  return true;
}

namespace {

// An object of text values; with `scalars`, booleans and numbers are read as their JSON text.
bool readTextMap(const Json& v, std::map<std::string, std::string>& out, bool scalars) {
  if (v.is_null()) {
    // Null empties the map, while an object is merged into it: entries already there stay unless a
    // key of the object replaces them.
    out.clear();
    return true;
  }
  if (!v.is_object()) {
    return false;
  }
  bool ok = true;
  for (const auto& [key, value] : v.items()) {
    if (value.is_null()) {
      out[key] = "";
    } else if (value.is_string()) {
      out[key] = value.get<std::string>();
    } else if (scalars && (value.is_boolean() || value.is_number())) {
      // dump gives the JSON text of the scalar: true becomes "true" and 5 becomes "5".
      out[key] = value.dump();
    } else {
      // Only the unfit entry is skipped: {"a":[1],"b":"x"} still stores b, and false tells the
      // caller that something was left out.
      ok = false;
    }
  }
  return ok;
}

}  // namespace

// A number or boolean is skipped and makes the result false.
bool ReadStringMap(const Json& v, std::map<std::string, std::string>& out) {
  return readTextMap(v, out, /*scalars=*/false);
}

// Lists and nested objects are still skipped and make the result false.
bool ReadScalarMap(const Json& v, std::map<std::string, std::string>& out) {
  return readTextMap(v, out, /*scalars=*/true);
}

}  // namespace qz::api_client::internal
