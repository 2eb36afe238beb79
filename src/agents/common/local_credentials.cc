#include "agents/common/local_credentials.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/fd/io.h"
#include "core/fd/sys.h"
#include "core/fd/unique_fd.h"
#include "core/gofmt/quote.h"

namespace qz::common {
namespace {

using Json = nlohmann::json;

// Where the parser stopped: byte `position` (1-based, as the library counts) as a line and a
// column, both 1-based.
std::string lineAndColumn(std::string_view text, size_t position) {
  const size_t end = std::min(position > 0 ? position - 1 : 0, text.size());
  const std::string_view before = text.substr(0, end);
  const size_t line = 1 + static_cast<size_t>(std::count(before.begin(), before.end(), '\n'));
  const size_t lastLf = before.rfind('\n');
  const size_t column = lastLf == std::string_view::npos ? end + 1 : end - lastLf;
  return fmt::format("line {}, column {}", line, column);
}

std::string_view kindOf(const Json& v) {
  if (v.is_array()) {
    return "a list";
  }
  if (v.is_object()) {
    return "an object";
  }
  if (v.is_string()) {
    return "a string";
  }
  if (v.is_number()) {
    return "a number";
  }
  if (v.is_boolean()) {
    return "a boolean";
  }
  return "null";
}

}  // namespace

Result<Endpoint> ParseLocalCredentials(std::string_view text) {
  Json doc;
  try {
    doc = Json::parse(text.begin(), text.end());
  } catch (const Json::parse_error& e) {
    // The library's own message quotes the text it stopped at, which may be a password.
    return Fail("not valid JSON at " + lineAndColumn(text, e.byte));
  } catch (const Json::exception&) {
    return Fail("not valid JSON");
  }
  if (!doc.is_object()) {
    return Fail(fmt::format("{} where a JSON object is expected", kindOf(doc)));
  }
  Endpoint out;
  for (const auto& [key, value] : doc.items()) {
    if (value.is_null()) {
      out[key] = "";
    } else if (value.is_string()) {
      out[key] = value.get<std::string>();
    } else if (value.is_boolean() || value.is_number()) {
      out[key] = value.dump();
    } else {
      return Fail(fmt::format("the value of {} is {}, not text", gofmt::QuoteBounded(key, 64),
                              kindOf(value)));
    }
  }
  return out;
}

std::optional<std::string> LocalCredentialsPath(const char* dir, std::string_view name) {
  if (dir == nullptr || *dir == '\0') {
    return std::nullopt;
  }
  std::string path(dir);
  if (path.back() != '/') {
    path += '/';
  }
  path += name;
  return path;
}

Result<std::optional<Endpoint>> ReadLocalCredentials(const std::string& path) {
  const auto failure = [&path](std::string_view reason) {
    return Fail(fmt::format("credentials file {}: {}", gofmt::ShowBounded(path), reason));
  };
  const auto callFailure = [&path](int err) {
    return Fail(fd::ErrorText("credentials file", gofmt::ShowBounded(path), err));
  };
  // Never waits on a special file put in its place.
  const fd::SysResult<fd::UniqueFd> f =
      fd::Open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (!f) {
    if (f.error() == ENOENT) {
      return std::optional<Endpoint>();
    }
    return callFailure(f.error());
  }
  const fd::SysResult<struct stat> st = fd::Fstat(f->Get());
  if (!st) {
    return callFailure(st.error());
  }
  if (!S_ISREG(st->st_mode)) {
    return failure("not a regular file");
  }
  const std::expected<std::string, int> content = fd::ReadUpTo(f->Get(), kMaxCredentialsFileBytes);
  if (!content) {
    return callFailure(content.error());
  }
  if (content->size() > kMaxCredentialsFileBytes) {
    return failure(fmt::format("larger than {} bytes", kMaxCredentialsFileBytes));
  }
  auto creds = ParseLocalCredentials(*content);
  if (!creds) {
    return failure(creds.error().Message());
  }
  if (creds->empty()) {
    return std::optional<Endpoint>();
  }
  return std::optional<Endpoint>(std::move(*creds));
}

}  // namespace qz::common
