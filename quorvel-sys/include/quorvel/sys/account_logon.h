#pragma once
// Logging an account of this machine on through PAM, with the agent's own PAM service, and
// running one command as that account.
//
// The service file (`PAM_SERVICE_NAME` in the PAM folder) is written when it is missing: the
// agent checks passwords and account state with the system's own modules. Passwords are handed
// to PAM through its conversation only, never through a command line or the environment.

#include "quorvel/sys/contained_command.h"

#include "quorvel/base/error.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::sys {

inline constexpr std::string_view PAM_SERVICE_NAME = "quorveld";
inline constexpr std::string_view PAM_FOLDER = "/etc/pam.d";
inline constexpr std::string_view PAM_SERVICE_TEXT =
    "# The agent's logons of accounts for commands.\n"
    "auth     required pam_unix.so\n"
    "account  required pam_unix.so\n"
    "session  required pam_unix.so\n";

// Why a logon failed, as the agent tells people.
enum class LogonFailure {
  // Only root may log other accounts on.
  NeedsRoot,
  UnknownAccount,
  WrongPassword,
  PasswordExpired,
  AccountExpired,
  AccountLocked,
  NotPermitted,
  Other,
};

struct LogonError {
  LogonFailure failure = LogonFailure::Other;
  // The system's text.
  std::string text;
};

// Writes the service file into `folder` when it is not there. Fails with the system's error.
base::Result<void> ensure_pam_service(const std::filesystem::path& folder = PAM_FOLDER);

// The login shell of `user` as the account database names it when that is an absolute path,
// else /bin/sh (also for an account it does not know).
std::string login_shell_of(std::string_view user);

// Checks that `user` may log on now: its password when one is given (`pam_authenticate`),
// then the account's state (`pam_acct_mgmt`: expired, locked, not permitted). Blocks.
std::optional<LogonError> check_account_logon(std::string_view user,
                                              const std::optional<std::string>& password);

// Logs `user` on (as `check_account_logon`), opens a PAM session, and runs `words` in `cwd`
// (else the account's home folder) as that account, with its groups and an environment of
// its own, contained as `run_contained_command` does. Blocks; for the agent's runner process.
struct AccountRun {
  std::optional<LogonError> logon;
  ContainedRun run;
};
AccountRun run_as_account(std::string_view user, const std::optional<std::string>& password,
                          const std::vector<std::string>& words,
                          const std::optional<std::string>& cwd);

} // namespace quorvel::sys
