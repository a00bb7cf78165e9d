#pragma once
// Who may call the network server. The kernel names the account at the other end of every
// connection before anything is read from it: root and the network service's account may
// serve the private network's packets (the client part); the accounts given with `--allow`
// may call only for the settings the agent asks for; everyone else is turned away.

#include "quorvel/ip/program/account_ids.h"
#include "quorvel/ip/program/account_places.h"

#include "quorvel/base/error.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::net {

using ip::ACCOUNT_CONNECTIONS;
using ip::AccountId;
using ip::AccountPlace;
using ip::AccountPlaces;
using ip::parse_account_id;

// After the entry in double quotes.
inline constexpr std::string_view NOT_AN_ACCOUNT = " is not the ID of an account";

// The entries of `--allow`, each a decimal user number. Fails (kind InvalidInput) at the first
// entry that is not one, with the entry quoted and NOT_AN_ACCOUNT.
base::Result<std::vector<AccountId>>
parse_allowed_accounts(const std::vector<std::string>& entries);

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
