#include "quorvel/desktop/machines/command_account_row.h"

#include "quorvel/desktop/kit/labels.h"
#include "quorvel/desktop/kit/palette.h"

#include "quorvel/base/overloaded.h"

#include <string>
#include <variant>
#include <vector>

namespace quorvel::desktop {

kit::RunAsChoice machine_run_as_choice(const proto::RunAsPolicy& policy,
                                       const proto::EndpointId& machine) {
  for (const proto::RunAsUse& use : policy.uses) {
    const auto* scope = std::get_if<proto::RunAsScope::Machine>(&use.scope.value);
    if (scope == nullptr || scope->id != machine || !use.programs.empty()) {
      continue;
    }
    if (!use.account) {
      return kit::AgentAccount{};
    }
    return kit::NamedAccount{*use.account};
  }
  return kit::FollowWider{};
}

proto::RunAsEdit machine_run_as_edit(const proto::EndpointId& machine,
                                     const kit::RunAsChoice& choice) {
  const proto::RunAsChoice account = std::visit(
      base::Overloaded{
          [](const kit::FollowWider&) { return proto::RunAsChoice(); },
          [](const kit::AgentAccount&) { return proto::RunAsChoice(std::optional<std::string>()); },
          [](const kit::NamedAccount& named) {
            return proto::RunAsChoice(std::optional<std::string>(named.name));
          },
      },
      choice);
  return proto::RunAsEdit{
      proto::RunAsEdit::Use{proto::RunAsScope{proto::RunAsScope::Machine{machine}}, {}, account}};
}

std::optional<RunAsStart> show_command_account_row(const RunAsPageState& run_as,
                                                   const proto::Device& machine) {
  kit::add_colored_label(COMMANDS_RUN_AS, kit::MUTED);
  const std::optional<mesh::RunAsAccounts>& loaded = run_as.overview.value();
  std::vector<std::string> names;
  kit::RunAsChoice present = kit::FollowWider{};
  if (loaded) {
    for (const proto::RunAsAccount& account : loaded->policy.accounts) {
      names.push_back(account.name);
    }
    present = machine_run_as_choice(loaded->policy, machine.id);
  }
  const std::vector<kit::Choice<kit::RunAsChoice>> items = kit::run_as_items(names);
  kit::RunAsChoice chosen = present;
  const bool enabled = loaded.has_value() && !run_as.running;
  if (!kit::show_run_as_choice(enabled, machine.name, chosen, items) || chosen == present) {
    return std::nullopt;
  }
  return RunAsStart{{machine_run_as_edit(machine.id, chosen)}, std::nullopt};
}

} // namespace quorvel::desktop
