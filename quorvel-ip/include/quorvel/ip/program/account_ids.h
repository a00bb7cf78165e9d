#pragma once
// The accounts that the programs of the private network allow besides root, as their command
// lines name them: user numbers in decimal, as the kernel reports a pipe's caller.

#include <cstdint>
#include <optional>
#include <string_view>

namespace quorvel::ip {

using AccountId = std::uint32_t;

// One user number in decimal (no sign, no blanks, below 2^32 - 1, which stands for no account).
std::optional<AccountId> parse_account_id(std::string_view text);

} // namespace quorvel::ip
