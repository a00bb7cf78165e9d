#pragma once
// Logging the accounts for commands on: the check that an account works (with its kept or a
// new password), the texts that tell a person why it does not, and the `as-account` runner
// that runs one command as the account.

#include "quorvel/account/kept_passwords.h"

#include "quorvel/sys/account_logon.h"

#include "quorvel/base/error.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::account {

// The texts of failed logons; "{}" is the account as the setting names it.
inline constexpr std::string_view NEEDS_ROOT_AGENT =
    "only the installed agent, which runs as root, can start commands as another account";
inline constexpr std::string_view UNKNOWN_ACCOUNT = "this system does not know the account {} here";
inline constexpr std::string_view PASSWORD_NOT_ACCEPTED = "the system did not accept the password";
inline constexpr std::string_view NO_LOGON_WITHOUT_PASSWORD =
    "the system does not let {} log on without a password here";
inline constexpr std::string_view PASSWORD_EXPIRED =
    "the password of {} has expired: change it, then send the new one to this machine";
inline constexpr std::string_view ACCOUNT_EXPIRED = "the account {} has expired";
inline constexpr std::string_view ACCOUNT_LOCKED = "the account {} is locked out";
// With the system's text.
inline constexpr std::string_view POLICY_REFUSES =
    "a policy of this machine does not let {} log on ({})";
inline constexpr std::string_view LOGON_FAILED = "logging on as {} failed: {}";

// The account of this system that an account text names: the part after the first backslash
// (the whole text without one), cut before the first at sign.
std::string system_user_of(std::string_view account);

// The text of a failed logon of `account`.
std::string logon_failure_text(const sys::LogonError& error, std::string_view account,
                               bool with_password);

// Checks that `record`'s account logs on now, with `password` when given, else with its kept
// password (or none, for an account without one). Gives the account text, or the failure text.
base::Result<std::string> try_account_logon(const std::filesystem::path& state_dir,
                                            const AccountRecord& record,
                                            const std::optional<std::string>& password);

// What the `as-account` runner was asked to do.
struct AsAccountRun {
  std::filesystem::path state_dir;
  AccountRecord account;
  std::optional<std::string> cwd;
  bool terminal = false;
  // Shell-quoted words (sys/command_words.h).
  std::string line;
};

// The command's exit status, or the text why it could not run as the account.
struct AsAccountOutcome {
  std::optional<int> status;
  std::optional<std::string> failure;
};

// Logs the account on (with its kept password when it has one) and runs the line as it,
// contained like the `in-job` runner. Blocks; for the runner's own process.
AsAccountOutcome start_command_as_account(const AsAccountRun& run);

} // namespace quorvel::account
