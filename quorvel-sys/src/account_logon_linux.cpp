#include "quorvel/sys/account_logon.h"

#include "quorvel/sys/state_file.h"

#include "quorvel/base/system_error.h"

#include <security/pam_appl.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <unistd.h>

namespace quorvel::sys {

namespace {

// Answers PAM's prompts for the password with the one given, never echoing it anywhere.
int converse(int count, const pam_message** messages, pam_response** responses, void* data) {
  const auto* password = static_cast<const std::optional<std::string>*>(data);
  auto* answers = static_cast<pam_response*>(
      std::calloc(static_cast<std::size_t>(count), sizeof(pam_response)));
  if (answers == nullptr) {
    return PAM_BUF_ERR;
  }
  for (int i = 0; i < count; ++i) {
    if (messages[i]->msg_style == PAM_PROMPT_ECHO_OFF && *password) {
      answers[i].resp = ::strdup((*password)->c_str());
    }
  }
  *responses = answers;
  return PAM_SUCCESS;
}

LogonError error_of(pam_handle_t* handle, int code, LogonFailure otherwise) {
  LogonFailure failure = otherwise;
  switch (code) {
  case PAM_USER_UNKNOWN:
    failure = LogonFailure::UnknownAccount;
    break;
  case PAM_AUTH_ERR:
    failure = otherwise;
    break;
  case PAM_ACCT_EXPIRED:
    failure = LogonFailure::AccountExpired;
    break;
  case PAM_NEW_AUTHTOK_REQD:
  case PAM_AUTHTOK_EXPIRED:
    failure = LogonFailure::PasswordExpired;
    break;
  case PAM_MAXTRIES:
    failure = LogonFailure::AccountLocked;
    break;
  case PAM_PERM_DENIED:
    failure = LogonFailure::NotPermitted;
    break;
  default:
    break;
  }
  return LogonError{failure, ::pam_strerror(handle, code)};
}

struct Passwd {
  passwd entry{};
  std::vector<char> buffer = std::vector<char>(16384);
  bool found = false;
};

Passwd look_up(std::string_view user) {
  Passwd result;
  passwd* found = nullptr;
  std::string name(user);
  result.found = ::getpwnam_r(name.c_str(), &result.entry, result.buffer.data(),
                              result.buffer.size(), &found) == 0 &&
                 found != nullptr;
  return result;
}

// One PAM transaction, ended on every way out.
class PamTransaction {
public:
  PamTransaction(std::string_view user, const std::optional<std::string>& password)
      : password_(password) {
    conversation_.conv = converse;
    conversation_.appdata_ptr = &password_;
    std::string name(user);
    std::string service(PAM_SERVICE_NAME);
    status_ = ::pam_start(service.c_str(), name.c_str(), &conversation_, &handle_);
  }
  ~PamTransaction() {
    if (session_open_) {
      ::pam_close_session(handle_, 0);
    }
    if (credentials_) {
      ::pam_setcred(handle_, PAM_DELETE_CRED);
    }
    if (handle_ != nullptr) {
      ::pam_end(handle_, status_);
    }
    if (password_) {
      std::fill(password_->begin(), password_->end(), '\0');
    }
  }
  PamTransaction(const PamTransaction&) = delete;
  PamTransaction& operator=(const PamTransaction&) = delete;

  std::optional<LogonError> log_on(bool with_password) {
    if (status_ != PAM_SUCCESS) {
      return LogonError{LogonFailure::Other, ::pam_strerror(handle_, status_)};
    }
    if (with_password) {
      status_ = ::pam_authenticate(handle_, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
      if (status_ != PAM_SUCCESS) {
        return error_of(handle_, status_, LogonFailure::WrongPassword);
      }
    }
    status_ = ::pam_acct_mgmt(handle_, PAM_SILENT);
    if (status_ != PAM_SUCCESS) {
      return error_of(handle_, status_, LogonFailure::AccountLocked);
    }
    return std::nullopt;
  }

  std::optional<LogonError> open_session() {
    status_ = ::pam_setcred(handle_, PAM_ESTABLISH_CRED | PAM_SILENT);
    if (status_ != PAM_SUCCESS) {
      return error_of(handle_, status_, LogonFailure::Other);
    }
    credentials_ = true;
    status_ = ::pam_open_session(handle_, PAM_SILENT);
    if (status_ != PAM_SUCCESS) {
      return error_of(handle_, status_, LogonFailure::Other);
    }
    session_open_ = true;
    return std::nullopt;
  }

  // What PAM's modules put into the session's environment.
  std::vector<std::string> environment() const {
    std::vector<std::string> entries;
    char** list = ::pam_getenvlist(handle_);
    for (char** entry = list; entry != nullptr && *entry != nullptr; ++entry) {
      entries.emplace_back(*entry);
      std::free(*entry);
    }
    std::free(list);
    return entries;
  }

private:
  std::optional<std::string> password_;
  pam_conv conversation_{};
  pam_handle_t* handle_ = nullptr;
  int status_ = PAM_SUCCESS;
  bool credentials_ = false;
  bool session_open_ = false;
};

std::optional<LogonError> precheck(std::string_view user) {
  if (::geteuid() != 0) {
    return LogonError{LogonFailure::NeedsRoot, "only root may log other accounts on"};
  }
  if (!look_up(user).found) {
    return LogonError{LogonFailure::UnknownAccount, "no such account"};
  }
  if (base::Result<void> service = ensure_pam_service(); !service) {
    return LogonError{LogonFailure::Other, service.error().chain_text()};
  }
  return std::nullopt;
}

std::string shell_of(const Passwd& account) {
  const char* shell = account.found ? account.entry.pw_shell : nullptr;
  if (shell == nullptr || shell[0] != '/') {
    return "/bin/sh";
  }
  return shell;
}

} // namespace

std::string login_shell_of(std::string_view user) {
  return shell_of(look_up(user));
}

base::Result<void> ensure_pam_service(const std::filesystem::path& folder) {
  std::filesystem::path file = folder / std::string(PAM_SERVICE_NAME);
  std::error_code failed;
  if (std::filesystem::exists(file, failed)) {
    return {};
  }
  auto text = base::ByteView(reinterpret_cast<const std::uint8_t*>(PAM_SERVICE_TEXT.data()),
                             PAM_SERVICE_TEXT.size());
  return write_state_file(file, text, FileSecrecy::Plain);
}

std::optional<LogonError> check_account_logon(std::string_view user,
                                              const std::optional<std::string>& password) {
  if (std::optional<LogonError> refused = precheck(user)) {
    return refused;
  }
  PamTransaction transaction(user, password);
  return transaction.log_on(password.has_value());
}

AccountRun run_as_account(std::string_view user, const std::optional<std::string>& password,
                          const std::vector<std::string>& words,
                          const std::optional<std::string>& cwd) {
  AccountRun outcome;
  if (std::optional<LogonError> refused = precheck(user)) {
    outcome.logon = refused;
    return outcome;
  }
  PamTransaction transaction(user, password);
  if (std::optional<LogonError> refused = transaction.log_on(password.has_value())) {
    outcome.logon = refused;
    return outcome;
  }
  if (std::optional<LogonError> refused = transaction.open_session()) {
    outcome.logon = refused;
    return outcome;
  }
  Passwd account = look_up(user);
  ChildIdentity identity;
  identity.user = std::string(user);
  identity.uid = account.entry.pw_uid;
  identity.gid = account.entry.pw_gid;
  identity.home = account.entry.pw_dir != nullptr ? account.entry.pw_dir : "/";
  std::string shell = shell_of(account);
  identity.environment = {"HOME=" + identity.home, "USER=" + identity.user,
                          "LOGNAME=" + identity.user, "SHELL=" + shell,
                          "PATH=/usr/local/bin:/usr/bin:/bin"};
  if (const char* term = std::getenv("TERM")) {
    identity.environment.push_back(std::string("TERM=") + term);
  }
  for (std::string& entry : transaction.environment()) {
    identity.environment.push_back(std::move(entry));
  }
  outcome.run = run_contained_command(words, cwd, identity);
  return outcome;
}

} // namespace quorvel::sys
