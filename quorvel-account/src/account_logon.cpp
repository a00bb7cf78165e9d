#include "quorvel/account/account_logon.h"

#include "quorvel/sys/command_words.h"

#include <fmt/format.h>

namespace quorvel::account {

std::string system_user_of(std::string_view account) {
  std::size_t slash = account.find('\\');
  std::string_view user = slash == std::string_view::npos ? account : account.substr(slash + 1);
  return std::string(user.substr(0, user.find('@')));
}

std::string logon_failure_text(const sys::LogonError& error, std::string_view account,
                               bool with_password) {
  switch (error.failure) {
  case sys::LogonFailure::NeedsRoot:
    return std::string(NEEDS_ROOT_AGENT);
  case sys::LogonFailure::UnknownAccount:
    return fmt::format(fmt::runtime(UNKNOWN_ACCOUNT), account);
  case sys::LogonFailure::WrongPassword:
    return with_password ? std::string(PASSWORD_NOT_ACCEPTED)
                         : fmt::format(fmt::runtime(NO_LOGON_WITHOUT_PASSWORD), account);
  case sys::LogonFailure::PasswordExpired:
    return fmt::format(fmt::runtime(PASSWORD_EXPIRED), account);
  case sys::LogonFailure::AccountExpired:
    return fmt::format(fmt::runtime(ACCOUNT_EXPIRED), account);
  case sys::LogonFailure::AccountLocked:
    return fmt::format(fmt::runtime(ACCOUNT_LOCKED), account);
  case sys::LogonFailure::NotPermitted:
    return fmt::format(fmt::runtime(POLICY_REFUSES), account, error.text);
  case sys::LogonFailure::Other:
    break;
  }
  return fmt::format(fmt::runtime(LOGON_FAILED), account, error.text);
}

base::Result<std::string> try_account_logon(const std::filesystem::path& state_dir,
                                            const AccountRecord& record,
                                            const std::optional<std::string>& password) {
  std::optional<std::string> used = password;
  if (!used) {
    PasswordForAccount kept = password_for_account(state_dir, record);
    if (const auto* refusal = std::get_if<PasswordRefusal>(&kept)) {
      return base::Error(refusal->text, base::ErrorKind::PermissionDenied);
    }
    if (auto* found = std::get_if<KeptPassword>(&kept)) {
      used = std::move(found->password);
    }
  }
  std::optional<sys::LogonError> refused =
      sys::check_account_logon(system_user_of(record.account), used);
  bool with_password = used.has_value();
  if (used) {
    std::fill(used->begin(), used->end(), '\0');
  }
  if (refused) {
    return base::Error(logon_failure_text(*refused, record.account, with_password),
                       base::ErrorKind::PermissionDenied);
  }
  return record.account;
}

AsAccountOutcome start_command_as_account(const AsAccountRun& run) {
  std::optional<std::string> password;
  if (run.account.password) {
    PasswordForAccount kept = password_for_account(run.state_dir, run.account);
    if (const auto* refusal = std::get_if<PasswordRefusal>(&kept)) {
      return AsAccountOutcome{.status = std::nullopt, .failure = refusal->text};
    }
    if (auto* found = std::get_if<KeptPassword>(&kept)) {
      password = std::move(found->password);
    }
  }
  base::Result<std::vector<std::string>> words = sys::split_command_line(run.line);
  if (!words) {
    return AsAccountOutcome{.status = std::nullopt,
                            .failure =
                                "the command could not be started: " + words.error().message()};
  }
  sys::AccountRun ran =
      sys::run_as_account(system_user_of(run.account.account), password, *words, run.cwd);
  if (password) {
    std::fill(password->begin(), password->end(), '\0');
  }
  if (ran.logon) {
    return AsAccountOutcome{
        .status = std::nullopt,
        .failure = logon_failure_text(*ran.logon, run.account.account, run.account.password)};
  }
  if (ran.run.start_failure) {
    return AsAccountOutcome{.status = std::nullopt,
                            .failure =
                                "the command could not be started: " + *ran.run.start_failure};
  }
  return AsAccountOutcome{.status = ran.run.status->code_or_signal(), .failure = std::nullopt};
}

} // namespace quorvel::account
