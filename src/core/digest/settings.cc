// The flag names, the tag delimiter setting and the tag normal forms.

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/digest/digest.h"
#include "core/digest/internal/bytes.h"

namespace qz::digest {

namespace {

// The two delimiter bytes, packed so that a reader never sees half of an update.
std::atomic<std::uint16_t> tagDelimiters{static_cast<std::uint16_t>('=' | (' ' << 8))};

}  // namespace

std::string String(SqlDigestFlags flags) {
  // The names come in this fixed order, which is not the order of the bits.
  struct Name {
    SqlDigestFlags bit;
    std::string_view text;
  };
  static constexpr Name kNames[] = {
      {SqlDigestFlags::kMysql, "mysql"},
      {SqlDigestFlags::kPgsql, "pgsql"},
      {SqlDigestFlags::kAnsiQuotes, "ansi_quotes"},
      {SqlDigestFlags::kStripSelectColumns, "strip_select_columns"},
      {SqlDigestFlags::kStripSelectColumnsOnTruncate, "strip_select_columns_ontruncate"},
      {SqlDigestFlags::kStripInsertColumns, "strip_insert_columns"},
      {SqlDigestFlags::kStripUpdateColumns, "strip_update_columns"},
      {SqlDigestFlags::kStripUpdateColumnsOnTruncate, "strip_update_columns_ontruncate"},
  };
  std::string out;
  for (const Name& name : kNames) {
    if (Has(flags, name.bit)) {
      if (!out.empty()) {
        out += " | ";
      }
      out += name.text;
    }
  }
  return out;
}

std::string TagDelimiters() {
  const std::uint16_t packed = tagDelimiters.load(std::memory_order_relaxed);
  return {static_cast<char>(packed & 0xff), static_cast<char>(packed >> 8)};
}

namespace internal {

void StoreTagDelimiters(char nameSeparator, char tagSeparator) {
  const auto first = static_cast<unsigned char>(nameSeparator);
  const auto second = static_cast<unsigned char>(tagSeparator);
  tagDelimiters.store(static_cast<std::uint16_t>(first | (second << 8)), std::memory_order_relaxed);
}

namespace {

std::string plainTag(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (IsUpper(c)) {
      out += ToLower(c);
    } else if (IsLower(c) || IsDigit(c) || c == '_') {
      out += c;
    } else if (!out.empty() && out.back() != '_') {
      // A run of any other bytes becomes one "_", and none at the start or after a "_".
      out += '_';
    }
  }
  return out;
}

// The compact form keeps the leading identifier of the text and cuts it before a tail that
// looks like a number or a hexadecimal identifier, so that values such as "web01" or
// "job_3fa2" group under "web_" and "job_".
std::string compactTag(std::string_view text) {
  std::string w;
  for (const char c : text) {
    if (IsUpper(c)) {
      w += ToLower(c);
    } else if (IsLower(c) || IsDigit(c) || c == '_') {
      w += c;
    } else if (c == ':' || c == '=') {
      w += '_';
    } else {
      break;
    }
  }
  if (w.empty() || IsDigit(w[0])) {
    return {};
  }
  // hexStart is where the current run of hexadecimal-looking bytes began ("_" continues a
  // run, a letter g-z ends it), or npos outside a run.
  constexpr std::size_t npos = std::string::npos;
  std::size_t hexStart = npos;
  std::size_t firstDigit = npos;
  for (std::size_t i = 0; i < w.size(); ++i) {
    const char c = w[i];
    if (c >= 'g' && c <= 'z') {
      hexStart = npos;
    } else if (IsDigit(c) || (c >= 'a' && c <= 'f')) {
      if (hexStart == npos) {
        hexStart = i;
      }
      if (IsDigit(c) && firstDigit == npos) {
        firstDigit = i;
      }
    }
  }
  if (hexStart == 0 && text.size() > 3) {
    return {};  // the whole identifier looks like a hexadecimal value
  }
  std::size_t cut;
  if (firstDigit != npos) {
    cut = (hexStart != npos && hexStart >= 1 && hexStart <= firstDigit) ? hexStart : firstDigit;
  } else {
    cut = (hexStart != npos && hexStart >= 1 && w.size() - hexStart >= 4) ? hexStart : w.size();
  }
  if (cut == text.size()) {
    return w;
  }
  w.resize(cut);
  if (w.back() != '_') {
    w += '_';
  }
  return w;
}

}  // namespace

std::string NormaliseTag(std::string_view text, bool compact) {
  return compact ? compactTag(text) : plainTag(text);
}

}  // namespace internal

}  // namespace qz::digest
