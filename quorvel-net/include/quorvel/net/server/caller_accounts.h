#pragma once
// Who may call the network server. The kernel names the account at the other end of every
// connection before anything is read from it: root and the network service's account may
// serve the private network's packets (the client part); the accounts given with `--allow`
// may call only for the settings the agent asks for; everyone else is turned away.

#include "quorvel/base/error.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::net {

// A user number as the kernel gives it.
using AccountId = std::uint32_t;

// After the entry in double quotes.
inline constexpr std::string_view NOT_AN_ACCOUNT = " is not the ID of an account";

// The entries of `--allow`, each a decimal user number. Fails (kind InvalidInput) at the first
// entry that is not one, with the entry quoted and NOT_AN_ACCOUNT.
base::Result<std::vector<AccountId>>
parse_allowed_accounts(const std::vector<std::string>& entries);

// One user number in decimal (no sign, no blanks, below 2^32 - 1, which stands for no account).
std::optional<AccountId> parse_account_id(std::string_view text);

enum class CallerAccess {
  Refused,
  // May connect and ask for settings, never take the client part.
  Allowed,
  // May also take the client part: exchange packets and set the exit.
  Client,
};

struct CallerAccounts {
  std::optional<AccountId> service_user;
  std::vector<AccountId> allowed;

  CallerAccess judge(AccountId caller) const;
};

} // namespace quorvel::net
