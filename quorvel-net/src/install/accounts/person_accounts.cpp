#include "quorvel/net/install/accounts/person_accounts.h"

#include "quorvel/sys/machine_accounts.h"
#include "quorvel/sys/process_id.h"

#include <cstdlib>

namespace quorvel::net {
namespace {

std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') {
    return std::nullopt;
  }
  return std::string(value);
}

} // namespace

std::string MachineAccounts::caller_text() const {
  // sudo and pkexec say whom they run for; a program started without them is its own caller.
  for (const char* name : {"SUDO_UID", "PKEXEC_UID"}) {
    if (auto value = variable(name)) {
      return *value;
    }
  }
  return std::to_string(sys::current_user_id());
}

AccountId MachineAccounts::first_person_uid() const {
  return sys::first_person_uid();
}

base::Result<bool> MachineAccounts::in_administrators_group(AccountId uid) const {
  return sys::is_direct_group_member(uid, ADMINISTRATORS_GROUP);
}

std::optional<AccountId> MachineAccounts::uid_of(std::string_view name) const {
  return sys::account_uid(name);
}

std::optional<AccountId> person_account(std::string_view text, const AccountBook& accounts) {
  const auto uid = ip::parse_account_id(text);
  if (!uid || *uid < accounts.first_person_uid() || *uid == sys::NOBODY_UID) {
    return std::nullopt;
  }
  return uid;
}

std::optional<std::string> caller_person(const AccountBook& accounts) {
  const std::string caller = accounts.caller_text();
  if (!person_account(caller, accounts)) {
    return std::nullopt;
  }
  return caller;
}

base::Result<bool> is_administrator(AccountId uid, const AccountBook& accounts) {
  if (uid == 0) {
    return true;
  }
  auto member = accounts.in_administrators_group(uid);
  if (!member) {
    return std::move(member).context("{}", LOOKING_UP_ADMINISTRATORS);
  }
  return member;
}

} // namespace quorvel::net
