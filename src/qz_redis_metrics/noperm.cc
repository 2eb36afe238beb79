#include "qz_redis_metrics/noperm.h"

#include <algorithm>

#include "core/gofmt/quote.h"

namespace qz::redis_metrics {
namespace {

// The error code that starts a refusal, and the text around the command's name in it. The
// words before the name differ between servers ("this user has no permissions", "User mon has
// no permissions"); these do not, and they hold spaces, which a user name cannot.
constexpr std::string_view kCode = "NOPERM";
constexpr std::string_view kBeforeName = " permissions to run the '";
constexpr std::string_view kAfterName = "' command";

// Longer than the name of any command or subcommand a server has, modules' included.
constexpr size_t kMaxCommandNameBytes = 128;

bool isRefusal(std::string_view message) {
  return message.starts_with(kCode) &&
         (message.size() == kCode.size() || message[kCode.size()] == ' ');
}

bool isNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.';
}

// A command ("info", "json.get") or a command and one subcommand ("config|get").
bool isCommandName(std::string_view name) {
  if (name.size() > kMaxCommandNameBytes) {
    return false;
  }
  const auto isWord = [](std::string_view word) {
    return !word.empty() && std::all_of(word.begin(), word.end(), isNameChar);
  };
  const size_t bar = name.find('|');
  if (bar == std::string_view::npos) {
    return isWord(name);
  }
  return isWord(name.substr(0, bar)) && isWord(name.substr(bar + 1));
}

}  // namespace

std::string GrantRule(std::string_view message) {
  if (!isRefusal(message)) {
    return {};
  }
  const size_t at = message.find(kBeforeName);
  if (at == std::string_view::npos) {
    return {};
  }
  const std::string_view rest = message.substr(at + kBeforeName.size());
  const size_t end = rest.find('\'');
  if (end == std::string_view::npos || !rest.substr(end).starts_with(kAfterName)) {
    return {};
  }
  const std::string_view name = rest.substr(0, end);
  if (!isCommandName(name)) {
    return {};
  }
  return "+" + std::string(name);
}

std::optional<Refusal> AsRefusal(const Error& error) {
  if (error.Kind() != ErrorKind::kServerReply || !isRefusal(error.Message())) {
    return std::nullopt;
  }
  return Refusal{.rule = GrantRule(error.Message()), .shown = gofmt::ShowBounded(error.Message())};
}

}  // namespace qz::redis_metrics
