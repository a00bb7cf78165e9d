/*
 * Turns the configured account entries into ids and sorts callers into client, allowed or refused.
 * One bad entry fails the whole list.
 */
#include "quorvel/net/network/server/caller_accounts.h"

#include "quorvel/base/escaped_text.h"

#include <algorithm>
#include <charconv>

namespace quorvel::net {

base::Result<std::vector<AccountId>>
parse_allowed_accounts(const std::vector<std::string>& entries) {
  std::vector<AccountId> accounts;
  for (const std::string& entry : entries) {
    std::optional<AccountId> id = parse_account_id(entry);
    if (!id) {
      return base::Error(base::quoted_text(entry) + std::string(NOT_AN_ACCOUNT),
                         base::ErrorKind::InvalidInput);
    }
    accounts.push_back(*id);
  }
  return accounts;
}

CallerAccess CallerAccounts::judge(AccountId caller) const {
  // Checked before the list, so account 0 and the service user need no entry. An unset
  // service_user equals no caller.
  if (caller == 0 || caller == service_user) {
    return CallerAccess::Client;
  }
  if (std::find(allowed.begin(), allowed.end(), caller) != allowed.end()) {
    return CallerAccess::Allowed;
  }
  return CallerAccess::Refused;
}

} // namespace quorvel::net
