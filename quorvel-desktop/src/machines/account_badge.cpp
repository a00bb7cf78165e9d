#include "quorvel/desktop/machines/account_badge.h"

#include "quorvel/desktop/kit/badges.h"

#include <fmt/format.h>
#include <imgui.h>

#include <algorithm>
#include <variant>

namespace quorvel::desktop {

std::optional<AccountBadge> account_badge_of(std::span<const proto::RunAsRow> rows) {
  std::string hover;
  bool problem = false;
  for (const proto::RunAsRow& row : rows) {
    if (!hover.empty()) {
      hover += '\n';
    }
    hover += fmt::format("{}: {} {}", row.program.value_or(std::string(WHOLE_MACHINE_SCOPE)),
                         row.account, row.where_from);
    if (row.password_state) {
      hover += " - " + *row.password_state;
      problem = true;
    }
  }
  if (problem) {
    return AccountBadge{std::string(ACCOUNT_PROBLEM), kit::RED, std::move(hover)};
  }
  const auto chosen = std::find_if(rows.begin(), rows.end(), [](const proto::RunAsRow& row) {
    return row.program.has_value() || row.where_from != proto::NOTHING_CHOSEN;
  });
  if (chosen == rows.end() || chosen->account.starts_with(AGENTS_OWN_PREFIX)) {
    return std::nullopt;
  }
  const std::string_view account = chosen->account;
  return AccountBadge{fmt::format(fmt::runtime(AS_ACCOUNT), account.substr(0, account.find(' '))),
                      kit::MUTED, std::move(hover)};
}

bool run_as_applies_to(const proto::RunAsPolicy& policy, const proto::Device& machine) {
  if (machine.info.os == "windows" || machine.info.os == "linux") {
    return true;
  }
  return std::any_of(policy.uses.begin(), policy.uses.end(), [&](const proto::RunAsUse& use) {
    const auto* named = std::get_if<proto::RunAsScope::Machine>(&use.scope.value);
    return named != nullptr && named->id == machine.id;
  });
}

std::optional<AccountBadge> machine_account_badge(const proto::RunAsPolicy* policy,
                                                  const proto::Device& machine,
                                                  const std::optional<proto::Report>& report,
                                                  const proto::MachineNames& names) {
  if (policy == nullptr || !run_as_applies_to(*policy, machine)) {
    return std::nullopt;
  }
  const std::vector<proto::RunAsRow> rows =
      proto::describe_run_as(*policy, machine.id, machine.tags, report, names);
  return account_badge_of(rows);
}

void show_account_badge(const proto::RunAsPolicy* policy, const proto::Device& machine,
                        const std::optional<proto::Report>& report,
                        const proto::MachineNames& names) {
  const std::optional<AccountBadge> badge = machine_account_badge(policy, machine, report, names);
  if (!badge) {
    return;
  }
  if (kit::add_pill_badge(badge->text, badge->colour).hovered) {
    ImGui::BeginTooltip();
    ImGui::TextUnformatted(badge->hover.data(), badge->hover.data() + badge->hover.size());
    ImGui::EndTooltip();
  }
}

} // namespace quorvel::desktop
