#include "quorvel/sys/machine_accounts.h"

#include "quorvel/base/system_error.h"

#include <fmt/format.h>

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace quorvel::sys {
namespace {

// The buffer the account database's reentrant calls fill; they say when it is too small.
std::vector<char> lookup_buffer() {
  const long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  return std::vector<char>(size > 0 ? static_cast<std::size_t>(size) : 16384);
}

} // namespace

std::uint32_t first_person_uid(const std::filesystem::path& login_defs) {
  std::ifstream in(login_defs);
  std::string line;
  while (std::getline(in, line)) {
    const std::size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line.compare(start, 7, "UID_MIN") != 0) {
      continue;
    }
    const std::size_t value = line.find_first_not_of(" \t", start + 7);
    if (value == std::string::npos || value == start + 7) {
      continue;
    }
    std::uint32_t uid = 0;
    const char* end = line.data() + line.size();
    auto [rest, error] = std::from_chars(line.data() + value, end, uid);
    if (error == std::errc() && (rest == end || *rest == ' ' || *rest == '\t')) {
      return uid;
    }
  }
  return DEFAULT_FIRST_PERSON_UID;
}

std::optional<std::uint32_t> account_uid(std::string_view name) {
  const std::string wanted(name);
  std::vector<char> buffer = lookup_buffer();
  passwd entry{};
  passwd* found = nullptr;
  while (::getpwnam_r(wanted.c_str(), &entry, buffer.data(), buffer.size(), &found) == ERANGE) {
    buffer.resize(buffer.size() * 2);
  }
  if (found == nullptr) {
    return std::nullopt;
  }
  return found->pw_uid;
}

base::Result<bool> is_direct_group_member(std::uint32_t uid, std::string_view group) {
  std::vector<char> account_buffer = lookup_buffer();
  passwd account{};
  passwd* account_found = nullptr;
  int failure = 0;
  while ((failure = ::getpwuid_r(uid, &account, account_buffer.data(), account_buffer.size(),
                                 &account_found)) == ERANGE) {
    account_buffer.resize(account_buffer.size() * 2);
  }
  if (account_found == nullptr) {
    if (failure != 0) {
      return base::error_from_errno(failure);
    }
    return base::Error(fmt::format("there is no account with the user number {}", uid),
                       base::ErrorKind::NotFound);
  }
  const std::string group_name(group);
  std::vector<char> group_buffer(16384);
  ::group entry{};
  ::group* group_found = nullptr;
  while ((failure = ::getgrnam_r(group_name.c_str(), &entry, group_buffer.data(),
                                 group_buffer.size(), &group_found)) == ERANGE) {
    group_buffer.resize(group_buffer.size() * 2);
  }
  if (group_found == nullptr) {
    if (failure != 0) {
      return base::error_from_errno(failure);
    }
    return base::Error(fmt::format("there is no group {}", group), base::ErrorKind::NotFound);
  }
  if (account_found->pw_gid == group_found->gr_gid) {
    return true;
  }
  for (char** member = group_found->gr_mem; member != nullptr && *member != nullptr; ++member) {
    if (std::strcmp(*member, account_found->pw_name) == 0) {
      return true;
    }
  }
  return false;
}

} // namespace quorvel::sys
