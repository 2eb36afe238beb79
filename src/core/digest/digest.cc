// The digest scanner.
//
// One pass over the text, in place: the read position r_ runs ahead of the write position w_,
// and every write lands at or before r_ (the few replacement texts that can be longer than what
// they replace are written only after a test for room). The output is always one contiguous
// prefix of the buffer.
//
// A subquery is digested by a nested scan of the same text with its own parenthesis depth,
// records and marks. Nested scans are frames on an explicit stack rather than recursive calls,
// so no input can exhaust the call stack. A nested scan writes its digest straight where the
// enclosing scan wants it, so nested digests are never copied; every test that compares an
// output position with the scan limit uses the position the digest would have had in a scan of
// its own (its "virtual" position), so the results do not depend on that shortcut.

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/digest/digest.h"
#include "core/digest/internal/bytes.h"

namespace qz::digest {

namespace {

using internal::IsAlnum;
using internal::IsDigit;
using internal::IsHex;
using internal::IsHexLetter;
using internal::IsLetter;
using internal::IsLower;
using internal::IsSpace;
using internal::IsWord;
using internal::ToLower;

constexpr std::string_view kColumns = " <columns>";
constexpr std::string_view kColumnsSpaced = " <columns> ";
constexpr std::string_view kInsertCut = "...)";
constexpr int kNoQuote = -1;

// Frames kept inside the scanner object; deeper nesting takes frames from the heap.
constexpr std::size_t kInlineFrames = 48;
// Position records (of all frames together) kept inside the scanner before they spill to the
// heap.
constexpr std::size_t kInlineRecords = 64;

// The repeated-group rule compares each closing group with earlier ones. Its work per call is
// capped at this many units (one per examined pair and one per compared byte) for each byte
// of text, so that text built to defeat it still takes linear time. Real statements stay far
// below the cap; text that reaches it keeps its later groups uncollapsed.
constexpr std::int64_t kGroupWorkPerByte = 64;
constexpr std::int64_t kGroupWorkBase = 1 << 16;

bool equalsIgnoreCase(const char* p, std::string_view lower) {
  for (std::size_t i = 0; i < lower.size(); ++i) {
    if (ToLower(p[i]) != lower[i]) {
      return false;
    }
  }
  return true;
}

// commonPrefix returns how many leading bytes of a and b are equal, at most len.
std::size_t commonPrefix(const char* a, const char* b, std::size_t len) {
  std::size_t i = 0;
  while (i + 8 <= len) {
    std::uint64_t x;
    std::uint64_t y;
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    if (x != y) {
      const std::uint64_t diff = x ^ y;
      const int bit = std::endian::native == std::endian::little ? std::countr_zero(diff)
                                                                 : std::countl_zero(diff);
      return i + static_cast<std::size_t>(bit / 8);
    }
    i += 8;
  }
  while (i < len && a[i] == b[i]) {
    ++i;
  }
  return i;
}

// A stack of plain values that lives inside the scanner until it outgrows it. Pointers to its
// elements are invalidated by push.
template <class T, std::size_t N>
class SmallStack {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  SmallStack() = default;
  SmallStack(const SmallStack&) = delete;
  SmallStack& operator=(const SmallStack&) = delete;

  std::size_t size() const { return size_; }
  T& operator[](std::size_t i) { return data_[i]; }
  const T& operator[](std::size_t i) const { return data_[i]; }
  T& back() { return data_[size_ - 1]; }

  T& push(const T& value) {
    if (size_ == capacity_) {
      grow();
    }
    return *std::construct_at(data_ + size_++, value);
  }

  // cut keeps the first n elements.
  void cut(std::size_t n) { size_ = std::min(size_, n); }

 private:
  void grow() {
    const std::size_t capacity = capacity_ * 2;
    auto bigger = std::make_unique_for_overwrite<T[]>(capacity);
    std::copy(data_, data_ + size_, bigger.get());
    heap_ = std::move(bigger);
    data_ = heap_.get();
    capacity_ = capacity;
  }

  // Left uninitialised: elements are constructed by push, and only the first size_ are read.
  union Storage {
    Storage() {}
    T items[N];
  } inline_;
  std::unique_ptr<T[]> heap_;
  T* data_ = inline_.items;
  std::size_t size_ = 0;
  std::size_t capacity_ = N;
};

// Column stripping of one kind: off (not asked for, or the first word chose another kind),
// waiting for its closing keyword, or done.
enum class Strip : std::uint8_t { kOff, kWaiting, kDone };

// What the enclosing scan does with the digest of a finished nested scan.
enum class Resume : std::uint8_t { kAfterWord, kInList };

// How a step of the main loop left the current scan.
enum class Flow : std::uint8_t {
  kContinue,
  kLimit,         // the input position reached the scan limit
  kClosed,        // a nested scan met the ")" that closes its subquery
  kStoppedEarly,  // INSERT column stripping cut the statement
};

// The state of one scan, the outermost or a nested one.
struct Frame {
  std::size_t base = 0;    // buffer position where this scan's output starts
  std::size_t origin = 0;  // input position where this scan started
  Resume resume = Resume::kAfterWord;
  std::ptrdiff_t depth = 0;
  bool executable = false;  // inside "/*!" ... "*/"
  bool firstWordSeen = false;
  Strip select = Strip::kOff;
  Strip update = Strip::kOff;
  Strip insert = Strip::kOff;
  std::size_t selectMark = 0;  // output length after "select"
  std::ptrdiff_t selectDepth = 0;
  std::size_t updateMark = 0;  // output length after "update", later after "set"
  std::ptrdiff_t updateDepth = 0;
  bool updateSetSeen = false;
  // This frame's open and close records are the scanner's records from these indexes on:
  // output lengths just after a "(" or a ")" was written.
  std::size_t opensStart = 0;
  std::size_t closesStart = 0;
  bool closesSorted = true;  // the close records never decrease
};

class Scanner {
 public:
  Scanner(char* buf, std::size_t size, SqlDigestFlags flags, char nameSep, char tagSep,
          std::size_t maxLen)
      : buf_(buf),
        size_(size),
        mysql_(Has(flags, SqlDigestFlags::kMysql)),
        pgsql_(Has(flags, SqlDigestFlags::kPgsql)),
        ansi_(Has(flags, SqlDigestFlags::kAnsiQuotes)),
        collect_(Has(flags, SqlDigestFlags::kCollectComments)),
        compactNames_(Has(flags, SqlDigestFlags::kCompactTagNames)),
        compactValues_(Has(flags, SqlDigestFlags::kCompactTagValues)),
        nameSep_(nameSep),
        tagSep_(tagSep) {
    secondary_ = mysql_ && !ansi_ ? '"' : kNoQuote;
    limit_ = size;
    end_ = size;
    if (size > maxLen) {
      limit_ = maxLen;
      end_ = std::min(size, maxLen + 63);
      truncated_ = true;
    }
    stripSelect_ = Has(flags, SqlDigestFlags::kStripSelectColumns) ||
                   (truncated_ && Has(flags, SqlDigestFlags::kStripSelectColumnsOnTruncate));
    stripUpdate_ = Has(flags, SqlDigestFlags::kStripUpdateColumns) ||
                   (truncated_ && Has(flags, SqlDigestFlags::kStripUpdateColumnsOnTruncate));
    stripInsert_ = Has(flags, SqlDigestFlags::kStripInsertColumns);
    groupWork_ = kGroupWorkBase + kGroupWorkPerByte * static_cast<std::int64_t>(end_);
  }

  DigestResult Run();

 private:
  // Output helpers. Output lengths and tests are relative to the current frame.
  void put(char c) { buf_[w_++] = c; }
  void putText(std::string_view text) {
    std::memcpy(buf_ + w_, text.data(), text.size());
    w_ += text.size();
  }
  std::size_t outLen() const { return w_ - f_->base; }
  bool outEndsWith(std::string_view s) const {
    return outLen() >= s.size() && std::memcmp(buf_ + w_ - s.size(), s.data(), s.size()) == 0;
  }
  // The position the output end would have in a scan of its own.
  std::size_t virtualOf(std::size_t pos) const { return pos - f_->base + f_->origin; }
  bool room(std::size_t n) const { return virtualOf(w_) + n <= limit_; }
  void skipSpaces() {
    while (r_ < limit_ && IsSpace(buf_[r_])) {
      ++r_;
    }
  }

  Flow step();
  Flow word();
  Flow afterWordStripping(std::size_t wordOut);
  Flow openParen();
  Flow closeParen();
  void operatorByte(char c);
  void lineComment(std::size_t from);
  bool comment();
  void collectComment(std::size_t from, std::size_t to);
  void readTags(std::size_t from, std::size_t to);
  void quotedIdentifier(char q);
  void number(std::size_t numberEnd, bool hasSign, char sign);
  std::size_t numberEnd(std::size_t at, bool* hasSign) const;
  std::size_t stringEnd(std::size_t start, int q, int q2) const;
  std::size_t dollarStringEnd(std::size_t start) const;
  bool hexLettersThenDigit(std::size_t at, std::size_t bound) const;
  std::size_t hexRun(std::size_t at, std::size_t bound);
  void startReplication();
  bool inListStart() const;
  bool valuesListStart() const;
  Flow inList();
  void endInList(bool elementSeen);
  void valuesList();
  bool arrayStart() const;
  void arrayLiteral();
  void repeatedGroup();
  void replaceColumns(std::size_t mark, std::size_t wordOut);
  void finishColumns(std::size_t mark);
  void endRules();

  void pushFrame(std::size_t outputStart, std::size_t inputStart, Resume then);
  void pushOpen();
  bool finishFrame(Flow how);

  char* const buf_;
  const std::size_t size_;
  const bool mysql_;
  const bool pgsql_;
  const bool ansi_;
  const bool collect_;
  const bool compactNames_;
  const bool compactValues_;
  const char nameSep_;
  const char tagSep_;
  int secondary_ = kNoQuote;
  std::size_t limit_ = 0;  // the scan stops when r_ reaches it
  std::size_t end_ = 0;    // the end of readable text: the limit, or up to 63 bytes more
  bool truncated_ = false;
  bool stripSelect_ = false;
  bool stripUpdate_ = false;
  bool stripInsert_ = false;
  std::int64_t groupWork_ = 0;

  std::size_t r_ = 0;
  std::size_t w_ = 0;
  Frame* f_ = nullptr;  // the current frame, frames_.back()
  SmallStack<Frame, kInlineFrames> frames_;
  SmallStack<std::uint32_t, kInlineRecords> opens_;
  SmallStack<std::uint32_t, kInlineRecords> closes_;

  std::vector<Tag> tags_;
  std::optional<std::string> comments_;
};

std::string_view verbOf(std::string_view d) {
  std::size_t i = 0;
  while (i + 3 <= d.size() && d.compare(i, 3, "/*!") == 0) {
    const std::size_t close = d.find("*/", i + 2);
    if (close == std::string_view::npos) {
      return {};
    }
    i = close + 2;
  }
  while (i < d.size() && (IsSpace(d[i]) || d[i] == '(')) {
    ++i;
  }
  if (i >= d.size() || !IsLower(d[i])) {
    return {};
  }
  std::size_t j = i;
  while (j < d.size() && (IsLower(d[j]) || d[j] == '_')) {
    ++j;
  }
  if (j < d.size() && static_cast<unsigned char>(d[j]) > 126) {
    return {};
  }
  return d.substr(i, j - i);
}

DigestResult Scanner::Run() {
  DigestResult result;
  result.digest = std::string_view(buf_, 0);
  if (size_ == 0) {
    return result;
  }
  result.truncated = truncated_;
  pushFrame(0, 0, Resume::kAfterWord);
  skipSpaces();
  Flow end = Flow::kLimit;
  for (;;) {
    const Flow flow = r_ < limit_ ? step() : Flow::kLimit;
    if (flow == Flow::kContinue) {
      continue;
    }
    if (finishFrame(flow)) {
      end = flow;
      break;
    }
  }
  result.digest = std::string_view(buf_, w_);
  result.verb = end == Flow::kStoppedEarly ? std::string_view("insert") : verbOf(result.digest);
  result.tags = std::move(tags_);
  if (comments_) {
    comments_->append("*/");
    result.comments = std::move(comments_);
  }
  return result;
}

void Scanner::pushFrame(std::size_t outputStart, std::size_t inputStart, Resume then) {
  Frame frame;
  frame.base = outputStart;
  frame.origin = inputStart;
  frame.resume = then;
  frame.opensStart = opens_.size();
  frame.closesStart = closes_.size();
  f_ = &frames_.push(frame);
}

// Positions are below kMaxDigestLen + 64 < 2^31.
void Scanner::pushOpen() { opens_.push(static_cast<std::uint32_t>(outLen())); }

// finishFrame ends the current scan. It returns true when that was the outermost one;
// otherwise the enclosing scan takes the nested digest and goes on.
bool Scanner::finishFrame(Flow how) {
  if (how == Flow::kLimit) {
    endRules();
  }
  if (frames_.size() == 1) {
    return true;
  }
  const Frame nested = *f_;
  opens_.cut(nested.opensStart);
  closes_.cut(nested.closesStart);
  frames_.cut(frames_.size() - 1);
  f_ = &frames_.back();
  // The nested digest already sits at nested.base, the enclosing output end. In a scan of its
  // own the enclosing scan would copy it there only if it fitted below the limit.
  if (virtualOf(nested.base) + (w_ - nested.base) > limit_) {
    w_ = nested.base;
  }
  const bool closed = how == Flow::kClosed;
  if (nested.resume == Resume::kAfterWord) {
    if (closed && room(1)) {
      put(')');
      --f_->depth;
      repeatedGroup();
    }
  } else if (room(1)) {
    // The ")" written here stands for the one that closed the subquery, which also ends the
    // IN list: a ")" right after it belongs to the enclosing text, as in x IN (SELECT ... IN
    // (SELECT ...)).
    put(')');
    repeatedGroup();
  }
  return false;
}

Flow Scanner::step() {
  const char c = buf_[r_];
  if (IsSpace(c)) {
    skipSpaces();
    if (w_ > f_->base && buf_[w_ - 1] != ' ') {
      put(' ');
    }
    return Flow::kContinue;
  }
  if (IsLetter(c)) {
    // Bit, hexadecimal and national strings start with a letter; everything else that does is
    // a word.
    if (r_ + 1 < end_ && buf_[r_ + 1] == '\'') {
      if (c == 'B' || c == 'X' || c == 'b' || c == 'x') {
        r_ = stringEnd(r_ + 1, '\'', kNoQuote);
        put('?');
        return Flow::kContinue;
      }
      if (mysql_ && (c == 'N' || c == 'n')) {
        r_ = stringEnd(r_ + 1, '\'', secondary_);
        put('?');
        return Flow::kContinue;
      }
    }
    return word();
  }
  switch (c) {
    case '/':
      if (r_ + 1 < limit_ && buf_[r_ + 1] == '*') {
        if (r_ + 2 >= limit_) {
          r_ = limit_;
          return Flow::kContinue;
        }
        if (buf_[r_ + 2] == '!') {
          putText("/*!");
          r_ += 3;
          f_->executable = true;
          return Flow::kContinue;
        }
        if (!comment()) {
          return Flow::kContinue;  // unterminated: the scan ends
        }
        const std::size_t before = r_;
        skipSpaces();
        if (r_ > before && w_ > f_->base && buf_[w_ - 1] != ' ') {
          put(' ');
        }
        return Flow::kContinue;
      }
      break;
    case '*':
      if (r_ + 1 < end_ && buf_[r_ + 1] == '/') {
        putText("*/");
        r_ += 2;
        f_->executable = false;
        return Flow::kContinue;
      }
      break;
    case '-':
      if (r_ + 1 < end_ && buf_[r_ + 1] == '-') {
        if (r_ + 2 >= limit_) {
          r_ = limit_;
          return Flow::kContinue;
        }
        if (IsSpace(buf_[r_ + 2])) {
          lineComment(r_ + 2);
          return Flow::kContinue;
        }
      }
      break;
    case '#':
      if (mysql_) {
        lineComment(r_ + 1);
        return Flow::kContinue;
      }
      break;
    case '\'':
      r_ = stringEnd(r_, '\'', mysql_ ? secondary_ : kNoQuote);
      put('?');
      return Flow::kContinue;
    case '"':
      if (mysql_ && !ansi_) {
        r_ = stringEnd(r_, '"', '\'');
        put('?');
        return Flow::kContinue;
      }
      if (ansi_) {
        quotedIdentifier('"');
        return Flow::kContinue;
      }
      break;
    case '`':
      if (mysql_) {
        quotedIdentifier('`');
        return Flow::kContinue;
      }
      break;
    case '_':
      if (mysql_ && r_ + 1 < end_ && IsAlnum(buf_[r_ + 1])) {
        // A character-set introducer such as _utf8'text' belongs to the string after it.
        std::size_t j = r_ + 1;
        while (j < end_ && IsAlnum(buf_[j])) {
          ++j;
        }
        while (j < end_ && IsSpace(buf_[j])) {
          ++j;
        }
        if (j < end_ && buf_[j] == '\'') {
          r_ = stringEnd(j, '\'', secondary_);
          put('?');
          return Flow::kContinue;
        }
        if (j < end_ && buf_[j] == '"' && !ansi_) {
          r_ = stringEnd(j, '"', '\'');
          put('?');
          return Flow::kContinue;
        }
      }
      break;
    case '$':
      if (pgsql_ && !(r_ + 1 < end_ && IsDigit(buf_[r_ + 1]))) {
        r_ = dollarStringEnd(r_);
        put('?');
        return Flow::kContinue;
      }
      break;
    default:
      break;
  }
  if (c == '+' || c == '-' || c == '.' || IsDigit(c)) {
    bool hasSign = false;
    const std::size_t e = numberEnd(r_, &hasSign);
    if (e != std::string_view::npos) {
      number(e, hasSign, c);
      return Flow::kContinue;
    }
    if (IsDigit(c)) {
      return word();
    }
  }
  // Any other byte is copied.
  put(c);
  ++r_;
  switch (c) {
    case '(':
      return openParen();
    case ')':
      return closeParen();
    case '[':
      if (pgsql_ && arrayStart()) {
        arrayLiteral();
      }
      return Flow::kContinue;
    case '<':
    case '=':
    case '>':
      operatorByte(c);
      return Flow::kContinue;
    case '!':
    case ':':
      if (r_ < end_ && buf_[r_] == '=') {
        operatorByte(c);
      }
      return Flow::kContinue;
    default:
      return Flow::kContinue;
  }
}

// operatorByte glues a comparison to its operands: the space before it and the white space
// after it go, so a >= b becomes a>=b.
void Scanner::operatorByte(char c) {
  if (w_ - f_->base >= 2 && buf_[w_ - 2] == ' ') {
    buf_[w_ - 2] = c;
    --w_;
  }
  skipSpaces();
}

void Scanner::lineComment(std::size_t from) {
  const void* nl = from < end_ ? std::memchr(buf_ + from, '\n', end_ - from) : nullptr;
  if (nl == nullptr) {
    r_ = std::max(r_, limit_);
    return;
  }
  r_ = static_cast<std::size_t>(static_cast<const char*>(nl) - buf_) + 1;
  skipSpaces();
}

// comment handles the comment that starts at r_ ("/*" not followed by "!"): collects its body,
// reads its tags and moves past it. It returns false for an unterminated comment, which runs to
// the end of the text and ends the scan.
bool Scanner::comment() {
  const std::size_t bodyStart = r_ + 2;
  const void* close =
      bodyStart < end_ ? memmem(buf_ + bodyStart, end_ - bodyStart, "*/", 2) : nullptr;
  const std::size_t bodyEnd = close != nullptr
                                  ? static_cast<std::size_t>(static_cast<const char*>(close) - buf_)
                                  : std::max(bodyStart, end_);
  if (collect_ && bodyEnd > bodyStart) {
    collectComment(bodyStart, bodyEnd);
  }
  if (close == nullptr) {
    r_ = std::max(end_, r_);
    return false;
  }
  if (bodyEnd - bodyStart > 2) {
    readTags(bodyStart, bodyEnd);
  }
  r_ = bodyEnd + 2;
  return true;
}

void Scanner::collectComment(std::size_t from, std::size_t to) {
  if (!comments_) {
    comments_.emplace("/* ");
  }
  comments_->append(buf_ + from, to - from);
  if (comments_->back() != ' ') {
    comments_->push_back(' ');
  }
}

// readTags reads name=value pairs from a comment body (with the default delimiters).
void Scanner::readTags(std::size_t from, std::size_t to) {
  if (IsSpace(buf_[to - 1])) {
    --to;
  }
  std::size_t pos = from;
  while (pos < to) {
    const void* found = std::memchr(buf_ + pos, nameSep_, to - pos);
    if (found == nullptr) {
      return;
    }
    const auto sep = static_cast<std::size_t>(static_cast<const char*>(found) - buf_);
    if (sep == pos) {
      return;
    }
    std::size_t nameStart = sep;
    while (nameStart > pos && IsWord(buf_[nameStart - 1])) {
      --nameStart;
    }
    if (nameStart == sep) {
      pos = sep + 1;
      continue;
    }
    if (sep + 1 < to && buf_[sep + 1] == nameSep_) {
      pos = sep + 2;
      continue;
    }
    const std::size_t valueStart = sep + 1;
    const void* stop = std::memchr(buf_ + valueStart, tagSep_, to - valueStart);
    const std::size_t valueEnd =
        stop != nullptr ? static_cast<std::size_t>(static_cast<const char*>(stop) - buf_) : to;
    if (valueEnd > valueStart) {
      std::string name = internal::NormaliseTag(std::string_view(buf_ + nameStart, sep - nameStart),
                                                compactNames_);
      std::string value = internal::NormaliseTag(
          std::string_view(buf_ + valueStart, valueEnd - valueStart), compactValues_);
      if (!name.empty() && !value.empty()) {
        tags_.push_back(Tag{std::move(name), std::move(value)});
      }
    }
    pos = valueEnd;
  }
}

// stringEnd returns the end of the string that starts with the quote q at `start`. Doubled
// quotes and adjacent literals separated by white space continue it; a quote preceded by an
// odd number of backslashes is escaped; the secondary quote q2 (when there is one) continues it
// with the roles of the two quotes swapped.
std::size_t Scanner::stringEnd(std::size_t start, int q, int q2) const {
  if (start + 2 >= end_) {
    return end_;
  }
  std::size_t i = start + 1;
  for (;;) {
    const void* found = std::memchr(buf_ + i, q, end_ - i);
    if (found == nullptr) {
      return end_;
    }
    const auto pos = static_cast<std::size_t>(static_cast<const char*>(found) - buf_);
    std::size_t backslashes = 0;
    while (pos - backslashes > i && buf_[pos - backslashes - 1] == '\\') {
      ++backslashes;
    }
    if (backslashes % 2 == 1) {
      i = pos + 1;
      continue;
    }
    std::size_t j = pos + 1;
    while (j < end_ && IsSpace(buf_[j])) {
      ++j;
    }
    if (j >= end_) {
      return pos + 1;
    }
    const int next = static_cast<unsigned char>(buf_[j]);
    if (next == q) {
      i = j + 1;
    } else if (q2 != kNoQuote && next == q2) {
      std::swap(q, q2);
      i = j + 1;
    } else {
      return pos + 1;
    }
    if (i >= end_) {
      return end_;
    }
  }
}

// dollarStringEnd returns the end of the dollar-quoted string whose opening tag ("$...$")
// starts at `start`.
std::size_t Scanner::dollarStringEnd(std::size_t start) const {
  const std::size_t from = start + 1;
  const void* found = from < end_ ? std::memchr(buf_ + from, '$', end_ - from) : nullptr;
  if (found == nullptr) {
    return end_;
  }
  const auto tagEnd = static_cast<std::size_t>(static_cast<const char*>(found) - buf_) + 1;
  const std::size_t tagLen = tagEnd - start;
  const void* close =
      tagEnd < end_ ? memmem(buf_ + tagEnd, end_ - tagEnd, buf_ + start, tagLen) : nullptr;
  if (close == nullptr) {
    return end_;
  }
  return static_cast<std::size_t>(static_cast<const char*>(close) - buf_) + tagLen;
}

// numberEnd returns the end of the number that starts at `at`, or npos when there is none.
std::size_t Scanner::numberEnd(std::size_t at, bool* hasSign) const {
  constexpr std::size_t npos = std::string_view::npos;
  std::size_t i = at;
  *hasSign = false;
  if (buf_[i] == '+' || buf_[i] == '-') {
    *hasSign = true;
    ++i;
  }
  if (i + 1 < end_ && buf_[i] == '0' && (buf_[i + 1] == 'x' || buf_[i + 1] == 'b')) {
    std::size_t j = i + 2;
    while (j < end_ && IsHex(buf_[j])) {
      ++j;
    }
    return j < end_ && IsWord(buf_[j]) ? npos : j;
  }
  std::size_t j = i;
  bool digits = false;
  while (j < end_ && IsDigit(buf_[j])) {
    ++j;
    digits = true;
  }
  if (j < end_ && buf_[j] == '.') {
    // t.5 is a column of t, not t followed by a number.
    if (!digits && !*hasSign && w_ > f_->base && (buf_[w_ - 1] == '?' || IsWord(buf_[w_ - 1]))) {
      return npos;
    }
    ++j;
    while (j < end_ && IsDigit(buf_[j])) {
      ++j;
      digits = true;
    }
  }
  if (!digits) {
    return npos;
  }
  if (j < end_ && (buf_[j] == 'e' || buf_[j] == 'E')) {
    std::size_t k = j + 1;
    if (k < end_ && (buf_[k] == '+' || buf_[k] == '-')) {
      ++k;
    }
    while (k < end_ && IsDigit(buf_[k])) {
      ++k;
    }
    return k < end_ && IsWord(buf_[k]) ? npos : k;
  }
  return j < end_ && IsWord(buf_[j]) ? npos : j;
}

// number writes "?" for the number that ends at `numberEnd`, keeping its sign only where it
// reads as a binary operator (a-1 -> a-?, x=-5 -> x=?).
void Scanner::number(std::size_t numberEnd, bool hasSign, char sign) {
  r_ = numberEnd;
  if (hasSign && w_ > f_->base) {
    const char last = buf_[w_ - 1];
    if (last == '?' || last == '_' || IsLower(last) ||
        (last == ' ' && w_ - f_->base >= 2 && buf_[w_ - 2] == '?')) {
      put(sign);
    }
  }
  put('?');
}

bool Scanner::hexLettersThenDigit(std::size_t at, std::size_t bound) const {
  std::size_t j = at;
  while (j < bound && IsHexLetter(buf_[j])) {
    ++j;
  }
  return j > at && j < bound && IsDigit(buf_[j]);
}

// hexRun replaces the run of hexadecimal digits at `at` (and hexadecimal bytes or "?" right
// before it in the output) by one "?". It returns the length of the run.
std::size_t Scanner::hexRun(std::size_t at, std::size_t bound) {
  std::size_t n = 0;
  while (at + n < bound && IsHex(buf_[at + n])) {
    ++n;
  }
  std::size_t s = 0;
  while (w_ - s > f_->base && (IsHex(buf_[w_ - s - 1]) || buf_[w_ - s - 1] == '?')) {
    ++s;
  }
  if (s > 1 || n > 1) {
    w_ -= s;
  } else if (s == 1 && buf_[w_ - 1] == '?') {
    --w_;
  }
  put('?');
  return n;
}

void Scanner::quotedIdentifier(char q) {
  const std::size_t e = stringEnd(r_, static_cast<unsigned char>(q), kNoQuote);
  put(q);
  std::size_t i = r_ + 1;
  bool afterUnderscore = false;
  while (i < e) {
    const char c = buf_[i];
    if (IsDigit(c) || (afterUnderscore && IsHexLetter(c) && hexLettersThenDigit(i, e))) {
      i += hexRun(i, e);
      afterUnderscore = false;
      continue;
    }
    put(ToLower(c));
    afterUnderscore = c == '_';
    ++i;
  }
  r_ = e;
}

Flow Scanner::word() {
  const std::size_t wordIn = r_;
  std::size_t wordOut = w_;
  // buf_[r_ - 1] is the byte before the word as read or as copied unchanged to the output.
  bool afterUnderscore = r_ > 0 && buf_[r_ - 1] == '_';
  while (r_ < limit_) {
    const char c = buf_[r_];
    const std::uint8_t cls = internal::ClassOf(c);
    if ((cls & (internal::kLower | internal::kUpper)) != 0) {
      if (!afterUnderscore || (cls & internal::kHexLetter) == 0 ||
          !hexLettersThenDigit(r_, limit_)) {
        put(static_cast<char>(c | 0x20));  // lower case, for ASCII letters of either case
        ++r_;
        afterUnderscore = false;
        continue;
      }
    } else if (c == '_') {
      put(c);
      ++r_;
      afterUnderscore = true;
      continue;
    } else if ((cls & internal::kDigit) == 0) {
      break;
    }
    // A digit, or hexadecimal letters followed by a digit right after a "_".
    r_ += hexRun(r_, limit_);
    wordOut = std::min(wordOut, w_ - 1);
    afterUnderscore = false;
  }
  if (buf_[w_ - 1] == 'l' && outLen() > 5 && (outEndsWith("=null") || outEndsWith("= null"))) {
    w_ -= 4;
    put('?');
  }
  const std::string_view written(buf_ + wordOut, w_ - wordOut);
  if (pgsql_ && r_ < limit_ && written == "start_replication") {
    startReplication();
  }
  if (written == "select" && wordOut > f_->base && buf_[wordOut - 1] == '(') {
    // A subquery: take the word back and digest the text from it in a nested scan. The word's
    // bytes may have been overwritten by output written before it; they read "select" again.
    w_ = wordOut;
    std::memcpy(buf_ + wordIn, "select", 6);
    r_ = wordIn;
    pushFrame(w_, wordIn, Resume::kAfterWord);
    return Flow::kContinue;
  }
  if (!f_->executable) {
    return afterWordStripping(wordOut);
  }
  return Flow::kContinue;
}

void Scanner::startReplication() {
  std::size_t i = r_;
  while (i < limit_ && IsSpace(buf_[i])) {
    ++i;
  }
  std::size_t j = i;
  while (j < limit_ && !IsSpace(buf_[j])) {
    ++j;
  }
  if (j == i || (j - i == 4 && equalsIgnoreCase(buf_ + i, "slot"))) {
    return;
  }
  // " ?" replaces the position argument when it fits in what was read; a one-byte argument
  // glued to the keyword leaves room only for the "?".
  if (virtualOf(w_) + 2 <= j) {
    put(' ');
  }
  put('?');
  r_ = j;
}

Flow Scanner::afterWordStripping(std::size_t wordOut) {
  Frame& f = *f_;
  const std::string_view written(buf_ + wordOut, w_ - wordOut);
  if (!f.firstWordSeen) {
    f.firstWordSeen = true;
    if (stripSelect_ && written == "select") {
      f.select = Strip::kWaiting;
      f.selectMark = outLen();
      f.selectDepth = f.depth;
    } else if (stripUpdate_ && written == "update") {
      f.update = Strip::kWaiting;
      f.updateMark = outLen();
    } else if (stripInsert_ && written == "insert") {
      f.insert = Strip::kWaiting;
    }
    return Flow::kContinue;
  }
  if (f.insert == Strip::kWaiting && written == "set") {
    if (room(kColumns.size())) {
      putText(kColumns);
    }
    return Flow::kStoppedEarly;
  }
  if (f.select == Strip::kWaiting && written == "from" && f.depth == f.selectDepth) {
    replaceColumns(f.selectMark, wordOut);
    f.select = Strip::kDone;
  } else if (f.update == Strip::kWaiting) {
    if (written == "set" && !f.updateSetSeen && f.depth == 0) {
      f.updateSetSeen = true;
      f.updateMark = outLen();
      f.updateDepth = 0;
    } else if (written == "where" && f.depth == f.updateDepth) {
      replaceColumns(f.updateMark, wordOut);
      f.update = Strip::kDone;
    }
  }
  return Flow::kContinue;
}

// replaceColumns replaces everything between the mark and the keyword just written by
// " <columns> " when that is shorter.
void Scanner::replaceColumns(std::size_t mark, std::size_t wordOut) {
  const std::size_t at = f_->base + mark;
  if (wordOut <= at || wordOut - at <= kColumnsSpaced.size()) {
    return;
  }
  char keyword[8];
  const std::size_t len = w_ - wordOut;  // "from" or "where"
  std::memcpy(keyword, buf_ + wordOut, len);
  w_ = at;
  putText(kColumnsSpaced);
  putText(std::string_view(keyword, len));
}

// finishColumns closes a column list still open at the end of the scan.
void Scanner::finishColumns(std::size_t mark) {
  const std::size_t at = std::min(f_->base + mark, w_);
  w_ = at;
  if (virtualOf(at) + kColumns.size() <= limit_) {
    putText(kColumns);
  }
}

void Scanner::endRules() {
  Frame& f = *f_;
  if (f.select == Strip::kWaiting) {
    finishColumns(f.selectMark);
  } else if (f.update == Strip::kWaiting) {
    finishColumns(f.updateMark);
  }
  while (w_ > f.base && (buf_[w_ - 1] == ' ' || buf_[w_ - 1] == ';')) {
    --w_;
  }
}

// openParen runs after a "(" was copied.
Flow Scanner::openParen() {
  Frame& f = *f_;
  if (f.insert == Strip::kWaiting && !f.executable) {
    if (room(kInsertCut.size())) {
      putText(kInsertCut);
    }
    return Flow::kStoppedEarly;
  }
  if (inListStart()) {
    return inList();
  }
  if (valuesListStart()) {
    valuesList();
    return Flow::kContinue;
  }
  ++f.depth;
  pushOpen();
  skipSpaces();
  return Flow::kContinue;
}

// closeParen runs after a ")" was copied.
Flow Scanner::closeParen() {
  Frame& f = *f_;
  if (outLen() >= 2 && buf_[w_ - 2] == ' ') {
    buf_[w_ - 2] = ')';
    --w_;
  }
  if (frames_.size() > 1 && f.depth == 0) {
    --w_;  // the subquery's own ")" is written by the enclosing scan
    return Flow::kClosed;
  }
  --f.depth;
  repeatedGroup();
  return Flow::kContinue;
}

bool Scanner::inListStart() const {
  const std::size_t len = outLen();
  const char* e = buf_ + w_;
  return (len > 4 && outEndsWith("in(") && !IsWord(e[-4])) ||
         (len > 5 && outEndsWith("in (") && !IsWord(e[-5]));
}

bool Scanner::valuesListStart() const {
  const std::size_t len = outLen();
  const char* e = buf_ + w_;
  const auto keyword = [&](std::string_view s, bool testBefore) {
    return len > s.size() && outEndsWith(s) &&
           (!testBefore || !IsWord(e[-static_cast<std::ptrdiff_t>(s.size()) - 1]));
  };
  return keyword("value(", true) || keyword("values(", true) || keyword("value (", true) ||
         keyword("values (", true) || keyword("field(", false) || keyword("field (", false);
}

// inList collapses the elements of an IN list to one "?": x IN (1, 2, 3) -> x in (?).
Flow Scanner::inList() {
  pushOpen();
  bool seen = false;
  for (;;) {
    skipSpaces();
    if (r_ >= limit_) {
      break;
    }
    const char c = buf_[r_];
    if (c == '/' && r_ + 1 < limit_ && buf_[r_ + 1] == '*') {
      comment();
      continue;
    }
    if (IsLetter(c)) {
      std::size_t e = r_;
      while (e < limit_ && IsWord(buf_[e])) {
        ++e;
      }
      const std::size_t n = e - r_;
      if (!seen && n == 6 && equalsIgnoreCase(buf_ + r_, "select")) {
        pushFrame(w_, r_, Resume::kInList);
        return Flow::kContinue;
      }
      if (n == 4 && equalsIgnoreCase(buf_ + r_, "null")) {
        seen = true;
      } else {
        std::memmove(buf_ + w_, buf_ + r_, n);
        w_ += n;
      }
      r_ = e;
      continue;
    }
    if (c == '+' || c == '-' || c == '.' || IsDigit(c)) {
      bool hasSign = false;
      const std::size_t e = numberEnd(r_, &hasSign);
      if (e != std::string_view::npos) {
        seen = true;
        r_ = e;
        continue;
      }
    }
    if (c == '\'') {
      r_ = stringEnd(r_, '\'', secondary_);
      seen = true;
      continue;
    }
    if (c == '"' && !ansi_) {
      r_ = stringEnd(r_, '"', '\'');
      seen = true;
      continue;
    }
    if (c == '?' || c == ',') {
      seen = true;
      ++r_;
      continue;
    }
    if (pgsql_ && c == '$' && r_ + 1 < limit_ && IsDigit(buf_[r_ + 1])) {
      r_ += 2;
      while (r_ < limit_ && IsDigit(buf_[r_])) {
        ++r_;
      }
      seen = true;
      continue;
    }
    if (pgsql_ && c == '(') {
      // A parenthesised parameter: ( $1 )
      std::size_t j = r_ + 1;
      while (j < limit_ && IsSpace(buf_[j])) {
        ++j;
      }
      if (j + 1 < limit_ && buf_[j] == '$' && IsDigit(buf_[j + 1])) {
        j += 2;
        while (j < limit_ && IsDigit(buf_[j])) {
          ++j;
        }
        while (j < limit_ && IsSpace(buf_[j])) {
          ++j;
        }
        if (j >= limit_ || buf_[j] == ')') {
          r_ = j >= limit_ ? j : j + 1;
          seen = true;
          continue;
        }
      }
    }
    break;
  }
  endInList(seen);
  return Flow::kContinue;
}

void Scanner::endInList(bool elementSeen) {
  if (elementSeen && room(1)) {
    put('?');
  }
  if (r_ < limit_ && buf_[r_] == ')') {
    ++r_;
    put(')');
    repeatedGroup();
  }
}

// valuesList collapses the rows of a VALUES list, or the arguments of FIELD, to one "?".
void Scanner::valuesList() {
  pushOpen();
  std::ptrdiff_t depth = 1;
  bool empty = true;
  bool trailingComma = false;
  while (r_ < limit_) {
    const char c = buf_[r_];
    if (c == '"' && !ansi_) {
      r_ = stringEnd(r_, '"', '\'');
      empty = false;
    } else if (c == '\'') {
      r_ = stringEnd(r_, '\'', secondary_);
      empty = false;
    } else if (c == '(') {
      trailingComma = false;
      ++depth;
      ++r_;
    } else if (c == ')') {
      if (depth == 0) {
        break;
      }
      --depth;
      ++r_;
    } else if (c == '/' && r_ + 2 < limit_ && buf_[r_ + 1] == '*') {
      comment();
    } else if (c == ',') {
      trailingComma = depth == 0;
      ++r_;
    } else if (depth > 0) {
      if (!IsSpace(c)) {
        empty = false;
      }
      ++r_;
    } else if (IsWord(c) || c == '=' || c == '>' || c == '<' || c == '+' || c == '-' || c == '*' ||
               c == '%' || (c == '!' && r_ + 1 < end_ && buf_[r_ + 1] == '=')) {
      break;  // the list is over; this byte belongs to what follows it
    } else {
      ++r_;
    }
  }
  const bool atLimit = r_ >= limit_;
  // Nothing was written while the list was skipped, so the byte before r_ is as read.
  const bool spaceBefore = !atLimit && IsSpace(buf_[r_ - 1]);
  bool closed = false;
  if (room(1)) {
    if (!empty) {
      put('?');
    }
    if (room(1)) {
      put(')');
      closed = true;
      if (trailingComma && room(1)) {
        put(',');
      }
    }
  }
  if (atLimit) {
    return;
  }
  if (spaceBefore) {
    put(' ');
  }
  if (closed) {
    repeatedGroup();
  }
}

bool Scanner::arrayStart() const {
  const std::size_t len = outLen();
  const char* e = buf_ + w_;
  return (len > 7 && outEndsWith("array[") && !IsWord(e[-7])) ||
         (len > 8 && outEndsWith("array [") && !IsWord(e[-8]));
}

// arrayLiteral collapses the elements of ARRAY[...] to one "?".
void Scanner::arrayLiteral() {
  std::ptrdiff_t nesting = 1;
  bool any = false;
  while (r_ < limit_) {
    const char c = buf_[r_];
    if (c == '[') {
      ++nesting;
      any = true;
    } else if (c == ']') {
      if (--nesting == 0) {
        break;
      }
    } else if (IsDigit(c)) {
      any = true;
    }
    ++r_;
  }
  if (any) {
    put('?');
  }
  if (r_ < limit_) {
    put(']');
    ++r_;
  }
}

// repeatedGroup runs after a ")" was written: when the group just closed repeats the text
// right before it, the newer copy goes, so a chain of identical groups keeps two members.
void Scanner::repeatedGroup() {
  Frame& f = *f_;
  std::size_t n = outLen();
  auto closes = static_cast<std::ptrdiff_t>(closes_.size() - f.closesStart);
  auto opens = static_cast<std::ptrdiff_t>(opens_.size() - f.opensStart);
  for (std::ptrdiff_t k = closes - 1; k >= 0 && k >= closes - opens; --k) {
    if (groupWork_ <= 0) {
      break;
    }
    --groupWork_;
    const std::size_t closeIndex = f.closesStart + static_cast<std::size_t>(k);
    const std::size_t openIndex = f.opensStart + static_cast<std::size_t>(k + opens - closes);
    const std::size_t p = closes_[closeIndex];
    const std::size_t o = opens_[openIndex];
    if (p > 0 && p < o && p + 1 < n && 2 * p >= n) {
      const std::size_t len = n - p;
      const char* group = buf_ + f.base + p;
      const std::size_t same = commonPrefix(group - len, group, len);
      groupWork_ -= static_cast<std::int64_t>(same);
      if (same == len) {
        // The newer copy goes, with its records and every later one.
        w_ = f.base + p;
        n = p;
        closes_.cut(closeIndex);
        opens_.cut(openIndex);
        opens = static_cast<std::ptrdiff_t>(openIndex - f.opensStart);
        closes = k;
      }
    } else if (2 * p < n && f.closesSorted) {
      break;  // every earlier close record lies even further back
    }
  }
  const std::size_t len = outLen();
  if (closes_.size() > f.closesStart && closes_.back() > len) {
    f.closesSorted = false;
  }
  closes_.push(static_cast<std::uint32_t>(len));
}

}  // namespace

DigestResult Digest(std::span<char> query, SqlDigestFlags flags,
                    std::span<const std::string_view> delimiters) {
  return internal::DigestWithMaxLen(query, flags, delimiters, kMaxDigestLen);
}

namespace internal {

DigestResult DigestWithMaxLen(std::span<char> query, SqlDigestFlags flags,
                              std::span<const std::string_view> delimiters,
                              std::size_t maxDigestLen) {
  char delims[2] = {0, 0};
  if (!delimiters.empty() && delimiters[0].size() == 2) {
    delimiters[0].copy(delims, 2);
  } else {
    TagDelimiters().copy(delims, 2);
  }
  Scanner scanner(query.data(), query.size(), flags, delims[0], delims[1],
                  std::min(maxDigestLen, kMaxDigestLen));
  return scanner.Run();
}

}  // namespace internal

}  // namespace qz::digest
