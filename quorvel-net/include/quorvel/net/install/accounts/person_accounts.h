#pragma once
// Who runs the installer and who may have the network service set up: accounts are decimal
// user numbers, an owner is a person's account (from the first person's number of the login
// settings, never nobody), and an administrator is root or a direct member of `sudo`.

#include "quorvel/ip/program/account_ids.h"

#include "quorvel/base/error.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::net {

using ip::AccountId;

// "{}" is the text that was given as an account.
inline constexpr std::string_view NOT_A_USER = "{} is not the ID of a user";
inline constexpr std::string_view ADMINISTRATORS_GROUP = "sudo";
inline constexpr std::string_view LOOKING_UP_ADMINISTRATORS =
    "looking up who the administrators are";

// What the installer asks about the machine's accounts.
class AccountBook {
public:
  virtual ~AccountBook() = default;
  // The user number of the person who started this program: `SUDO_UID`, else `PKEXEC_UID`,
  // else the real user number, as text.
  virtual std::string caller_text() const = 0;
  // The first user number of a person.
  virtual AccountId first_person_uid() const = 0;
  // Whether `uid` is in ADMINISTRATORS_GROUP directly (not counting root).
  virtual base::Result<bool> in_administrators_group(AccountId uid) const = 0;
  // The user number of the account `name`, if there is one.
  virtual std::optional<AccountId> uid_of(std::string_view name) const = 0;
};

// The accounts of this machine.
class MachineAccounts final : public AccountBook {
public:
  std::string caller_text() const override;
  AccountId first_person_uid() const override;
  base::Result<bool> in_administrators_group(AccountId uid) const override;
  std::optional<AccountId> uid_of(std::string_view name) const override;
};

// The account of a person that `text` names, nothing when it names none.
std::optional<AccountId> person_account(std::string_view text, const AccountBook& accounts);

// The caller's account when it is a person's, as text; root and system accounts give nothing.
std::optional<std::string> caller_person(const AccountBook& accounts);

// Whether `uid` is root or a direct member of ADMINISTRATORS_GROUP; a failed look-up fails
// with LOOKING_UP_ADMINISTRATORS over its cause.
base::Result<bool> is_administrator(AccountId uid, const AccountBook& accounts);

} // namespace quorvel::net
