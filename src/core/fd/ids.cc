#include "core/fd/ids.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace qz::fd {
namespace {

// Room for one entry of the user or group database; entries with long member lists need
// more, and the look-up then reports ERANGE and is tried again with twice the room.
constexpr size_t kEntryBytes = 4096;
constexpr size_t kMaxEntryBytes = 1 << 20;

}  // namespace

std::string UserName(uid_t uid) {
  for (size_t size = kEntryBytes; size <= kMaxEntryBytes; size *= 2) {
    std::vector<char> buf(size);
    passwd entry{};
    passwd* found = nullptr;
    const int err = ::getpwuid_r(uid, &entry, buf.data(), buf.size(), &found);
    if (err == 0 && found != nullptr) {
      return found->pw_name;
    }
    if (err != ERANGE) {
      break;
    }
  }
  return std::to_string(uid);
}

std::string GroupName(gid_t gid) {
  for (size_t size = kEntryBytes; size <= kMaxEntryBytes; size *= 2) {
    std::vector<char> buf(size);
    group entry{};
    group* found = nullptr;
    const int err = ::getgrgid_r(gid, &entry, buf.data(), buf.size(), &found);
    if (err == 0 && found != nullptr) {
      return found->gr_name;
    }
    if (err != ERANGE) {
      break;
    }
  }
  return std::to_string(gid);
}

bool HasGroup(gid_t gid) {
  if (::getegid() == gid) {
    return true;
  }
  const int n = ::getgroups(0, nullptr);
  if (n <= 0) {
    return false;
  }
  std::vector<gid_t> groups(static_cast<size_t>(n));
  const int got = ::getgroups(n, groups.data());
  return got > 0 && std::find(groups.begin(), groups.begin() + got, gid) != groups.begin() + got;
}

}  // namespace qz::fd
