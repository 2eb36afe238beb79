/*
 * Turns a stream of SQL statements into one line of JSON each. Run handles all arguments before it
 * reads any input, so flags, separator and tag delimiters are settled when the first statement
 * arrives. Each statement then goes through digest::Digest to writeResult, which builds its line
 * with JsonString; utf8Length decides there which bytes may be copied as they are. The delimiters
 * are shared by the whole process and are set while arguments are still being parsed, so they stay
 * changed even if a later argument is refused.
 */
#include "qz_digest/digest_tool.h"

#include <charconv>
#include <cstdint>
#include <istream>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <system_error>

#include "core/digest/digest.h"
#include "core/digest/tag_delimiters.h"

namespace qz::digest_tool {

namespace {

constexpr std::string_view kUsage =
    "Usage: qz-digest [--flags N] [--tag-delimiters XY] [-0]\n"
    "\n"
    "Reads SQL statements from standard input, one per line (NUL-separated with -0), and\n"
    "prints one JSON object per statement with its digest, verb, tags, comments and\n"
    "truncated flag.\n"
    "\n"
    "Options:\n"
    "  --flags N            digest flags, a number from 0 to 65535 (decimal or 0x...);\n"
    "                       1024 collects comments as the agent does. Default 0.\n"
    "  --tag-delimiters XY  X separates a tag's name from its value, Y ends a value.\n"
    "                       Default \"= \".\n"
    "  -0                   statements are separated by NUL bytes, not line feeds.\n"
    "  -h, --help           show this help and exit.\n";

constexpr char kHex[] = "0123456789abcdef";

void appendByteEscape(std::string& out, unsigned char b) {
  out += "\\u00";
  out += kHex[b >> 4];
  out += kHex[b & 0xf];
}

bool isContinuation(unsigned char b) { return (b & 0xc0) == 0x80; }

// utf8Length returns the length of the well-formed UTF-8 sequence at the start of s, or 0.
std::size_t utf8Length(std::string_view s) {
  // s must not be empty; JsonString calls this only while bytes remain.
  const auto b0 = static_cast<unsigned char>(s[0]);
  std::size_t len;
  // lo and hi bound the second byte only. Some lead bytes narrow them below; later bytes may use
  // the full continuation range.
  unsigned char lo = 0x80;
  unsigned char hi = 0xbf;
  if (b0 < 0x80) {
    return 1;
  } else if (b0 >= 0xc2 && b0 <= 0xdf) {
    // 0xc0 and 0xc1 are left out and end in the return of 0, as they could only spell characters
    // below U+0080 in two bytes.
    len = 2;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    len = 3;
    if (b0 == 0xe0) {
      lo = 0xa0;  // no overlong forms
    } else if (b0 == 0xed) {
      hi = 0x9f;  // no surrogates
    }
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    len = 4;
    if (b0 == 0xf0) {
      // A smaller second byte would encode a character below U+10000, which fits in three bytes.
      lo = 0x90;
    } else if (b0 == 0xf4) {
      hi = 0x8f;  // nothing above U+10FFFF
    }
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text counts as malformed, so s[1] and the bytes after it
  // are read only when they exist.
  if (s.size() < len) {
    return 0;
  }
  const auto b1 = static_cast<unsigned char>(s[1]);
  if (b1 < lo || b1 > hi) {
    return 0;
  }
  for (std::size_t i = 2; i < len; ++i) {
    if (!isContinuation(static_cast<unsigned char>(s[i]))) {
      return 0;
    }
  }
  return len;
}

std::optional<std::uint16_t> parseFlags(std::string_view text) {
  int base = 10;
  if (text.starts_with("0x") || text.starts_with("0X")) {
    // from_chars does not accept the prefix itself. A bare 0x leaves an empty text, which is
    // refused below.
    text.remove_prefix(2);
    base = 16;
  }
  unsigned long value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  // The end check refuses trailing text such as 12abc, and ec reports both a missing number and
  // one too large for the type. A minus sign fails too, because value is unsigned.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value > 0xffff) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

void writeResult(std::ostream& out, const digest::DigestResult& r) {
  std::string line = "{\"digest\":";
  line += JsonString(r.digest);
  line += ",\"verb\":";
  line += JsonString(r.verb);
  line += ",\"tags\":[";
  for (std::size_t i = 0; i < r.tags.size(); ++i) {
    if (i > 0) {
      line += ',';
    }
    line += '[';
    line += JsonString(r.tags[i].Name);
    line += ',';
    line += JsonString(r.tags[i].Value);
    line += ']';
  }
  line += "],\"comments\":";
  // null means that there are no comments, which differs from an empty string.
  line += r.comments ? JsonString(*r.comments) : std::string("null");
  line += ",\"truncated\":";
  line += r.truncated ? "true" : "false";
  line += "}\n";
  out << line;
}

}  // namespace

std::string JsonString(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + 2);
  out += '"';
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (b >= 0x80) {
      const std::size_t len = utf8Length(bytes.substr(i));
      if (len == 0) {
        appendByteEscape(out, b);
        ++i;
      } else {
        out.append(bytes.substr(i, len));
        i += len;
      }
      continue;
    }
    switch (b) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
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
      default:
        if (b < 0x20) {
          appendByteEscape(out, b);
        } else {
          out += static_cast<char>(b);
        }
    }
    ++i;
  }
  out += '"';
  return out;
}

int Run(std::span<const std::string_view> args, std::istream& in, std::ostream& out,
        std::ostream& err) {
  auto flags = digest::SqlDigestFlags::kNone;
  char separator = '\n';
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    std::optional<std::string_view> value;
    std::string_view name = arg;
    // Splits at the first equals sign, so --tag-delimiters==; has the value =; and keeps its own
    // equals sign.
    if (const std::size_t eq = arg.find('='); arg.starts_with("--") && eq != arg.npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
    }
    const auto takeValue = [&]() -> std::optional<std::string_view> {
      if (value) {
        return value;
      }
      if (i + 1 < args.size()) {
        // Advancing i here makes the loop skip the value, which is taken even if it begins with a
        // dash.
        return args[++i];
      }
      err << "qz-digest: " << name << " needs a value\n" << kUsage;
      return std::nullopt;
    };
    if (name == "-h" || name == "--help") {
      out << kUsage;
      return 0;
    }
    if (name == "-0") {
      separator = '\0';
    } else if (name == "--flags") {
      const auto text = takeValue();
      if (!text) {
        return 2;
      }
      const auto bits = parseFlags(*text);
      if (!bits) {
        err << "qz-digest: invalid --flags value " << JsonString(*text)
            << ": want a number from 0 to 65535\n";
        return 2;
      }
      flags = static_cast<digest::SqlDigestFlags>(*bits);
    } else if (name == "--tag-delimiters") {
      const auto text = takeValue();
      if (!text) {
        return 2;
      }
      if (const Result<void> set = digest::SetTagDelimiters(*text); !set) {
        err << "qz-digest: " << set.error().Message() << "\n";
        return 2;
      }
    } else {
      err << "qz-digest: unknown argument " << JsonString(arg) << "\n" << kUsage;
      return 2;
    }
  }
  std::string statement;
  // A last statement without a separator is still read, and an empty line gives a result of its
  // own.
  while (std::getline(in, statement, separator)) {
    // The span lets Digest write into statement. That does no harm to the loop, since getline
    // replaces the text on the next pass.
    writeResult(out, digest::Digest(std::span<char>(statement), flags));
    // Lets someone who types statements or feeds them through a pipe see each answer before
    // sending the next.
    out.flush();
  }
  return 0;
}

}  // namespace qz::digest_tool
