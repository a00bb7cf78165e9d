#pragma once
// The accounts of this machine as its installers see them: where people's user numbers begin,
// looking an account up by name, and who belongs to a group.

#include "quorvel/base/error.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace quorvel::sys {

inline constexpr std::string_view LOGIN_DEFS_FILE = "/etc/login.defs";
// The first user number of a person when the login settings name none.
inline constexpr std::uint32_t DEFAULT_FIRST_PERSON_UID = 1000;
// The account that owns nothing and is nobody.
inline constexpr std::uint32_t NOBODY_UID = 65534;

// `UID_MIN` of the login settings at `login_defs`; DEFAULT_FIRST_PERSON_UID when the file cannot
// be read or names no number.
std::uint32_t first_person_uid(const std::filesystem::path& login_defs = LOGIN_DEFS_FILE);

// The user number of the account called `name`, nothing when the account database has none.
std::optional<std::uint32_t> account_uid(std::string_view name);

// Whether the account `uid` belongs to `group` directly: the group's member list names it, or
// the group is its primary group. Fails when the account or the group is unknown (kind
// NotFound) or the database cannot be read.
base::Result<bool> is_direct_group_member(std::uint32_t uid, std::string_view group);

} // namespace quorvel::sys
