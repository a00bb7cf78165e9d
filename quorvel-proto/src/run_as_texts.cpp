#include "quorvel/proto/run_as_texts.h"

#include "quorvel/proto/dns_names.h"
#include "quorvel/proto/typed_text.h"

#include "quorvel/base/code_points.h"
#include "quorvel/base/escaped_text.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace quorvel::proto {
namespace {

constexpr std::string_view FORBIDDEN_ACCOUNT_CHARACTERS = "\"/[]:;|=,+*?<>";

// Control characters below 32, and 127 to 159 (DEL and the C1 controls).
bool has_control_character(std::string_view text) {
  return base::any_code_point(text, base::is_control);
}

bool is_one_of(const std::string& text, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), text) != words.end();
}

} // namespace

AccountKind account_kind(std::string_view account) {
  if (account == NETWORK_SERVICE_ACCOUNT || account == LOCAL_SERVICE_ACCOUNT) {
    return AccountKind::BuiltIn;
  }
  if (account.ends_with('$')) {
    return AccountKind::ManagedService;
  }
  return AccountKind::Ordinary;
}

base::Result<std::string> check_run_as_account_text(std::string_view text) {
  const std::string_view trimmed = trim_white_space(text);
  if (trimmed.empty()) {
    return base::Error(std::string(NAME_AN_ACCOUNT), base::ErrorKind::InvalidInput);
  }
  if (trimmed.size() > MAX_ACCOUNT_TEXT_LEN || has_control_character(trimmed) ||
      trimmed.find_first_of(FORBIDDEN_ACCOUNT_CHARACTERS) != std::string_view::npos) {
    return base::Error(fmt::format(fmt::runtime(NOT_A_WINDOWS_ACCOUNT), base::quoted_text(trimmed)),
                       base::ErrorKind::InvalidInput);
  }

  const std::size_t backslash = trimmed.find('\\');
  const std::string_view name_part =
      backslash == std::string_view::npos ? trimmed : trimmed.substr(backslash + 1);
  const std::string name_upper = to_upper_text(name_part);
  if (is_one_of(name_upper, {"SYSTEM", "LOCAL SYSTEM", "LOCALSYSTEM"})) {
    return base::Error(std::string(SYSTEM_NEEDS_NO_ACCOUNT), base::ErrorKind::InvalidInput);
  }
  if (backslash == std::string_view::npos || is_one_of(to_upper_text(trimmed.substr(0, backslash)),
                                                       {".", "NT AUTHORITY", "NT-AUTORITÄT"})) {
    if (is_one_of(name_upper, {"NETWORK SERVICE", "NETWORKSERVICE"})) {
      return std::string(NETWORK_SERVICE_ACCOUNT);
    }
    if (is_one_of(name_upper, {"LOCAL SERVICE", "LOCALSERVICE"})) {
      return std::string(LOCAL_SERVICE_ACCOUNT);
    }
  }

  auto good_name = [](std::string_view name) {
    return !name.empty() && name.size() <= MAX_ACCOUNT_NAME_LEN && !name.starts_with(' ');
  };
  if (backslash != std::string_view::npos) {
    const std::string_view domain = trimmed.substr(0, backslash);
    const bool ok = !domain.empty() && domain.size() <= MAX_ACCOUNT_DOMAIN_LEN &&
                    domain.find('@') == std::string_view::npos && good_name(name_part) &&
                    name_part.find_first_of("\\@") == std::string_view::npos;
    if (!ok) {
      return base::Error(fmt::format(fmt::runtime(NOT_DOMAIN_NAME), base::quoted_text(trimmed)),
                         base::ErrorKind::InvalidInput);
    }
    return std::string(trimmed);
  }
  const std::size_t at = trimmed.find('@');
  if (at != std::string_view::npos) {
    const std::string_view name = trimmed.substr(0, at);
    const std::string_view domain = trimmed.substr(at + 1);
    const bool ok = good_name(name) && !domain.empty() &&
                    domain.find('@') == std::string_view::npos &&
                    domain.find('.') != std::string_view::npos;
    if (!ok) {
      return base::Error(fmt::format(fmt::runtime(NOT_NAME_AT_DOMAIN), base::quoted_text(trimmed)),
                         base::ErrorKind::InvalidInput);
    }
    return std::string(trimmed);
  }
  return base::Error(fmt::format(fmt::runtime(WRITE_LOCAL_OR_DOMAIN), trimmed, trimmed),
                     base::ErrorKind::InvalidInput);
}

std::string check_run_as_program_text(std::string_view text) {
  std::string_view program = trim_white_space(text);
  while (program.starts_with('"')) {
    program.remove_prefix(1);
  }
  while (program.ends_with('"')) {
    program.remove_suffix(1);
  }
  if (const std::size_t slash = program.find_last_of("\\/"); slash != std::string_view::npos) {
    program.remove_prefix(slash + 1);
  }
  std::string name = to_lower_text(program);
  if (name.ends_with(".exe")) {
    name.resize(name.size() - 4);
  }
  return name;
}

base::Result<AccountSetting> check_run_as_account(std::string_view text, bool with_password) {
  base::Result<std::string> normal = check_run_as_account_text(text);
  if (!normal) {
    return std::move(normal.error());
  }
  AccountSetting setting = with_password
                               ? AccountSetting{AccountSetting::Password{std::move(*normal)}}
                               : AccountSetting{AccountSetting::NoPassword{std::move(*normal)}};
  if (base::Result<void> checked = check_run_as_account_name(setting); !checked) {
    return std::move(checked.error());
  }
  return setting;
}

base::Result<std::vector<std::string>> parse_run_as_programs(std::string_view text) {
  std::vector<std::string> programs;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find_first_of(", ", start), text.size());
    if (const std::string_view piece = trim_white_space(text.substr(start, end - start));
        !piece.empty()) {
      programs.push_back(check_run_as_program_text(piece));
    }
    start = end + 1;
  }
  std::sort(programs.begin(), programs.end());
  programs.erase(std::unique(programs.begin(), programs.end()), programs.end());
  if (base::Result<void> checked = check_run_as_programs(programs); !checked) {
    return std::move(checked.error());
  }
  return programs;
}

std::string format_run_as_name(const AccountSetting& setting) {
  const std::string& account = account_of(setting);
  if (has_password(setting)) {
    return fmt::format("{} (with a password kept on the machine)", account);
  }
  switch (account_kind(account)) {
  case AccountKind::BuiltIn:
    return fmt::format("{} (built-in)", account);
  case AccountKind::ManagedService:
    return fmt::format("{} (managed service account)", account);
  case AccountKind::Ordinary:
    return fmt::format("{} (no password: this machine only)", account);
  }
  return account;
}

} // namespace quorvel::proto
