#include "quorvel/agent/commands/command_account.h"

#include "quorvel/proto/run_as_texts.h"

#include <fmt/format.h>

#include <algorithm>

namespace quorvel::agent {

namespace {

std::string refused(std::string text) {
  if (text.starts_with(COMMANDS_ARE_REFUSED)) {
    return text;
  }
  return fmt::format("{}: {}", COMMANDS_ARE_REFUSED, text);
}

} // namespace

CommandAccount choose_command_account(const proto::RunAsResolution& table,
                                      const std::optional<std::string>& program,
                                      const std::optional<std::string>& requested) {
  auto account_named = [&](const std::string& name) -> const proto::RunAsAccount* {
    auto found =
        std::find_if(table.accounts.begin(), table.accounts.end(),
                     [&](const proto::RunAsAccount& account) { return account.name == name; });
    return found == table.accounts.end() ? nullptr : &*found;
  };
  auto as_account = [](const proto::RunAsAccount& account) {
    return CommandAccount{CommandAccount::Account{
        .password = proto::has_password(account.setting),
        .account = proto::account_of(account.setting),
        .name = account.name,
        .version = account.version,
    }};
  };
  if (requested) {
    if (const proto::RunAsAccount* account = account_named(*requested)) {
      return as_account(*account);
    }
    return CommandAccount{
        CommandAccount::Refusal{fmt::format(fmt::runtime(NO_USE_GIVES_ACCOUNT), *requested)}};
  }
  auto entry_for = [&](const std::optional<std::string>& key) -> const proto::RunAsDecision* {
    auto found =
        std::find_if(table.decisions.begin(), table.decisions.end(),
                     [&](const proto::RunAsDecision& decision) { return decision.program == key; });
    return found == table.decisions.end() ? nullptr : &*found;
  };
  const proto::RunAsDecision* deciding = nullptr;
  if (program) {
    deciding = entry_for(program_key(*program));
  }
  if (deciding == nullptr) {
    deciding = entry_for(std::nullopt);
  }
  if (deciding == nullptr) {
    return CommandAccount{CommandAccount::System{}};
  }
  if (const auto* conflict = std::get_if<proto::RunAsDecision::Conflict>(&deciding->outcome)) {
    return CommandAccount{CommandAccount::Refusal{refused(conflict->message)}};
  }
  const auto& chosen = std::get<proto::RunAsDecision::Chosen>(deciding->outcome);
  if (!chosen.account) {
    return CommandAccount{CommandAccount::System{}};
  }
  if (const proto::RunAsAccount* account = account_named(*chosen.account)) {
    return as_account(*account);
  }
  // A checked setting names only accounts it holds; refuse rather than fall back.
  return CommandAccount{CommandAccount::Refusal{
      refused(fmt::format(fmt::runtime(NO_USE_GIVES_ACCOUNT), *chosen.account))}};
}

std::string program_key(std::string_view program) {
  return proto::check_run_as_program_text(program);
}

SplitAccount split_windows_account(std::string_view account) {
  std::size_t slash = account.find('\\');
  if (slash == std::string_view::npos) {
    return SplitAccount{.domain = std::nullopt, .user = std::string(account)};
  }
  return SplitAccount{.domain = std::string(account.substr(0, slash)),
                      .user = std::string(account.substr(slash + 1))};
}

} // namespace quorvel::agent
