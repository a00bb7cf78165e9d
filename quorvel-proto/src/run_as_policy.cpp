#include "quorvel/proto/run_as_policy.h"

#include "quorvel/proto/run_as_texts.h"

#include "quorvel/base/code_points.h"
#include "quorvel/base/escaped_text.h"

#include <fmt/format.h>

#include <algorithm>
#include <tuple>

namespace quorvel::proto {
namespace {

// A refusal of what was asked for: `text` as it is shown.
base::Error refusal(std::string text) {
  return base::Error(std::move(text), base::ErrorKind::InvalidInput);
}

template <class... Args> base::Error refuse(std::string_view text, Args&&... args) {
  return refusal(fmt::format(fmt::runtime(text), std::forward<Args>(args)...));
}

bool is_label_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

std::string programs_text(const std::vector<std::string>& programs) {
  if (programs.empty()) {
    return std::string(COMMANDS_IN_GENERAL);
  }
  return fmt::format("{}", fmt::join(programs, ", "));
}

std::string edit_scope_text(const RunAsScope& scope, const MachineNames& machine_names) {
  if (const auto* machine = std::get_if<RunAsScope::Machine>(&scope.value)) {
    return scope_text(scope, machine_names(machine->id));
  }
  return scope_text(scope, {});
}

auto find_account(std::vector<RunAsAccount>& accounts, std::string_view name) {
  return std::find_if(accounts.begin(), accounts.end(),
                      [&](const RunAsAccount& account) { return account.name == name; });
}

bool use_order(const RunAsUse& a, const RunAsUse& b) {
  return std::tie(a.scope, a.programs) < std::tie(b.scope, b.programs);
}

base::Result<RunAsEditResult> checked(RunAsPolicy policy, std::string text) {
  if (auto valid = check_run_as_policy(policy); !valid) {
    return std::move(valid.error());
  }
  return RunAsEditResult{std::move(policy), std::move(text)};
}

base::Result<RunAsEditResult> apply_account(RunAsPolicy policy, const RunAsEdit::Account& edit) {
  auto account = find_account(policy.accounts, edit.name);
  if (!edit.setting) {
    if (account == policy.accounts.end()) {
      return refuse(NO_SUCH_ACCOUNT, edit.name);
    }
    const bool used = std::any_of(policy.uses.begin(), policy.uses.end(),
                                  [&](const RunAsUse& use) { return use.account == edit.name; });
    if (used) {
      return refuse(ACCOUNT_STILL_USED, edit.name);
    }
    policy.accounts.erase(account);
    return checked(std::move(policy), fmt::format(fmt::runtime(ACCOUNT_REMOVED), edit.name));
  }

  const AccountSetting& setting = *edit.setting;
  if (auto label = check_run_as_label(edit.name); !label) {
    return std::move(label.error());
  }
  if (auto name = check_run_as_account_name(setting); !name) {
    return std::move(name.error());
  }
  std::string text = fmt::format(fmt::runtime(ACCOUNT_SET), edit.name, format_run_as_name(setting));
  if (account == policy.accounts.end()) {
    policy.accounts.push_back(RunAsAccount{edit.name, setting, has_password(setting) ? 1u : 0u});
    std::stable_sort(policy.accounts.begin(), policy.accounts.end(),
                     [](const auto& a, const auto& b) { return a.name < b.name; });
    return checked(std::move(policy), std::move(text));
  }
  if (account->setting == setting) {
    return RunAsEditResult{std::move(policy), std::move(text)};
  }
  account->setting = setting;
  account->version = has_password(setting) ? account->version + 1 : 0;
  return checked(std::move(policy), std::move(text));
}

base::Result<RunAsEditResult> apply_new_password(RunAsPolicy policy,
                                                 const RunAsEdit::NewPassword& edit) {
  auto account = find_account(policy.accounts, edit.name);
  if (account == policy.accounts.end()) {
    return refuse(NO_SUCH_ACCOUNT, edit.name);
  }
  if (!has_password(account->setting)) {
    return refuse(LOGS_ON_WITHOUT_PASSWORD, edit.name);
  }
  ++account->version;
  std::string text = fmt::format(fmt::runtime(NEW_PASSWORD), edit.name, account->version);
  return checked(std::move(policy), std::move(text));
}

base::Result<RunAsEditResult> apply_use(RunAsPolicy policy, const RunAsEdit::Use& edit,
                                        const MachineNames& machine_names) {
  if (auto programs = check_run_as_programs(edit.programs); !programs) {
    return std::move(programs.error());
  }
  const bool names_account = edit.account && *edit.account;
  if (names_account && find_account(policy.accounts, **edit.account) == policy.accounts.end()) {
    return refuse(NO_SUCH_ACCOUNT, **edit.account);
  }
  const std::size_t removed = std::erase_if(policy.uses, [&](const RunAsUse& use) {
    return use.scope == edit.scope && use.programs == edit.programs;
  });
  const std::string programs = programs_text(edit.programs);
  const std::string scope = edit_scope_text(edit.scope, machine_names);
  if (!edit.account) {
    if (removed == 0) {
      return refuse(NOTHING_WAS_CHOSEN, programs, scope);
    }
    return checked(std::move(policy),
                   fmt::format(fmt::runtime(NO_OWN_CHOICE_ANY_MORE), programs, scope));
  }
  policy.uses.push_back(RunAsUse{edit.scope, edit.programs, *edit.account});
  std::stable_sort(policy.uses.begin(), policy.uses.end(), use_order);
  const std::string account = names_account ? **edit.account : std::string(AGENTS_OWN_ACCOUNT);
  return checked(std::move(policy),
                 fmt::format(fmt::runtime(USE_RUNS_AS), programs, scope, account));
}

} // namespace

const std::string& account_of(const AccountSetting& setting) {
  return std::visit([](const auto& variant) -> const std::string& { return variant.account; },
                    setting.value);
}

bool has_password(const AccountSetting& setting) {
  return std::holds_alternative<AccountSetting::Password>(setting.value);
}

base::Result<base::Bytes> encode_run_as_policy(const RunAsPolicy& policy) {
  if (policy.accounts.empty() && policy.uses.empty()) {
    return base::Bytes{};
  }
  return encode(policy);
}

base::Result<RunAsPolicy> decode_run_as_policy(base::ByteView bytes) {
  if (bytes.empty()) {
    return RunAsPolicy{};
  }
  Reader reader(bytes);
  RunAsPolicy policy;
  if (!decode_value(reader, policy) || !reader.at_end()) {
    return base::Error(std::string(NEWER_RUN_AS_SETTING), base::ErrorKind::InvalidData);
  }
  return policy;
}

base::Result<void> check_run_as_label(std::string_view name) {
  const bool ok = !name.empty() && name.size() <= MAX_RUN_AS_LABEL_LEN && name.front() != '-' &&
                  name != RESERVED_RUN_AS_LABEL &&
                  std::all_of(name.begin(), name.end(), is_label_byte);
  if (!ok) {
    return refuse(NOT_AN_ACCOUNT_LABEL, name);
  }
  return {};
}

base::Result<void> check_run_as_account_name(const AccountSetting& setting) {
  const std::string& account = account_of(setting);
  auto normal = check_run_as_account_text(account);
  if (!normal) {
    return std::move(normal.error());
  }
  if (*normal != account) {
    return refuse(ACCOUNT_NOT_USUAL_FORM, account);
  }
  if (has_password(setting) && account_kind(account) != AccountKind::Ordinary) {
    return refuse(ACCOUNT_NEEDS_NO_PASSWORD, account);
  }
  return {};
}

base::Result<void> check_run_as_programs(const std::vector<std::string>& programs) {
  if (programs.size() > MAX_RUN_AS_PROGRAMS) {
    return refuse(TOO_MANY_PROGRAMS, MAX_RUN_AS_PROGRAMS);
  }
  for (const std::string& program : programs) {
    if (program.empty() || program.size() > MAX_RUN_AS_PROGRAM_LEN ||
        base::has_white_space(program) || check_run_as_program_text(program) != program) {
      return refuse(NOT_A_PROGRAM_NAME, base::quoted_text(program));
    }
  }
  for (std::size_t i = 1; i < programs.size(); ++i) {
    if (!(programs[i - 1] < programs[i])) {
      return refusal(std::string(PROGRAMS_NOT_SORTED));
    }
  }
  return {};
}

base::Result<void> check_run_as_policy(const RunAsPolicy& policy) {
  if (policy.accounts.size() > MAX_RUN_AS_ACCOUNTS || policy.uses.size() > MAX_RUN_AS_USES) {
    return refusal(std::string(TOO_MANY_ACCOUNTS_OR_USES));
  }
  for (const RunAsAccount& account : policy.accounts) {
    if (auto label = check_run_as_label(account.name); !label) {
      return label;
    }
    if (auto name = check_run_as_account_name(account.setting); !name) {
      return name;
    }
    if (!has_password(account.setting) && account.version != 0) {
      return refuse(NO_PASSWORD_NO_VERSION, account.name);
    }
  }
  for (std::size_t i = 1; i < policy.accounts.size(); ++i) {
    if (!(policy.accounts[i - 1].name < policy.accounts[i].name)) {
      return refusal(std::string(ACCOUNTS_NOT_SORTED));
    }
  }
  for (const RunAsUse& use : policy.uses) {
    if (auto programs = check_run_as_programs(use.programs); !programs) {
      return programs;
    }
    if (const auto* tag = std::get_if<RunAsScope::Tag>(&use.scope.value)) {
      if (tag->tag.empty() || tag->tag.size() > MAX_RUN_AS_TAG_LEN) {
        return refusal(std::string(TAG_EMPTY_OR_TOO_LONG));
      }
    }
    if (use.account) {
      const bool exists =
          std::any_of(policy.accounts.begin(), policy.accounts.end(),
                      [&](const RunAsAccount& a) { return a.name == *use.account; });
      if (!exists) {
        return refuse(USE_NAMES_MISSING_ACCOUNT, *use.account);
      }
    }
  }
  for (std::size_t i = 1; i < policy.uses.size(); ++i) {
    if (!use_order(policy.uses[i - 1], policy.uses[i])) {
      return refusal(std::string(USES_NOT_SORTED));
    }
  }
  return {};
}

std::string scope_text(const RunAsScope& scope, std::string_view machine_text) {
  if (std::holds_alternative<RunAsScope::All>(scope.value)) {
    return std::string(ALL_WINDOWS_MACHINES);
  }
  if (const auto* tag = std::get_if<RunAsScope::Tag>(&scope.value)) {
    return fmt::format(fmt::runtime(TAG_SCOPE), tag->tag);
  }
  return std::string(machine_text);
}

base::Result<RunAsEditResult> apply_run_as_edit(const RunAsPolicy& policy, const RunAsEdit& edit,
                                                const MachineNames& machine_names) {
  if (const auto* account = std::get_if<RunAsEdit::Account>(&edit.value)) {
    return apply_account(policy, *account);
  }
  if (const auto* password = std::get_if<RunAsEdit::NewPassword>(&edit.value)) {
    return apply_new_password(policy, *password);
  }
  return apply_use(policy, std::get<RunAsEdit::Use>(edit.value), machine_names);
}

} // namespace quorvel::proto
