// libFuzzer entry for the reading of CONFIG GET * replies: the input is the reply's bytes on the
// wire, read as a connection reads them. Whatever arrives, the collector gets a settings table
// that holds exactly the last value of every non-empty name of a well-formed reply, the length
// of a reply of odd or zero length, or the error of anything else; it never crashes.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "core/redis/redis.h"
#include "qz_redis_metrics/variables.h"
#include "support/fuzz_check.h"

namespace {

using qz::redis::Reply;
using qz::redis_metrics::ConfigReply;
using qz::testing::FuzzCheck;

bool isText(const Reply& r) {
  return r.type == Reply::Type::kString || r.type == Reply::Type::kNil;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto reply = qz::redis::ReadReply(bytes);
  const ConfigReply got = qz::redis_metrics::SettingsFromReply(reply);

  if (!reply || reply->type != Reply::Type::kArray) {
    FuzzCheck(got.kind == ConfigReply::Kind::kCommandError, "a reply that is no list is an error");
    FuzzCheck(got.error.has_value(), "an error carries its cause");
    if (!reply) {
      FuzzCheck(*got.error == reply.error(), "a failed command passes its error through");
    }
    FuzzCheck(got.table.empty(), "an error yields no table");
    return 0;
  }
  const auto& elements = reply->elements;
  for (const Reply& e : elements) {
    if (!isText(e)) {
      FuzzCheck(got.kind == ConfigReply::Kind::kCommandError && got.error.has_value(),
                "a list holding something other than texts is an error");
      FuzzCheck(got.table.empty(), "an error yields no table");
      return 0;
    }
  }
  if (elements.empty() || elements.size() % 2 != 0) {
    FuzzCheck(got.kind == ConfigReply::Kind::kBadLength, "an odd or empty list is a bad length");
    FuzzCheck(got.length == elements.size(), "the bad length is the list's size");
    FuzzCheck(got.table.empty(), "a bad length yields no table");
    return 0;
  }
  // Walking the pairs from the end, the first value met for a name is the one that counts.
  std::map<std::string, std::string> want;
  for (size_t i = elements.size(); i >= 2; i -= 2) {
    const Reply& name = elements[i - 2];
    const Reply& value = elements[i - 1];
    if (name.type == Reply::Type::kString && !name.str.empty()) {
      want.try_emplace(name.str, value.type == Reply::Type::kString ? value.str : std::string());
    }
  }
  FuzzCheck(got.kind == (want.empty() ? ConfigReply::Kind::kNoPair : ConfigReply::Kind::kTable),
            "a list of pairs is a table when one name is not empty");
  FuzzCheck(got.table == want, "the table holds the last value of every named pair, nothing else");
  FuzzCheck(!got.error.has_value(), "a table carries no error");
  return 0;
}
