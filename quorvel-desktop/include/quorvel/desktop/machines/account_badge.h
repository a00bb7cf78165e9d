#pragma once
// The badge of a machine's row that says which account commands run as there: a red "account
// problem" when a choice cannot work yet, a muted "as <account>" when a chosen account is not
// the agent's own, nothing otherwise; its hover text lists every row.

#include "quorvel/desktop/kit/palette.h"

#include "quorvel/proto/device.h"
#include "quorvel/proto/run_as_decision.h"
#include "quorvel/proto/run_as_policy.h"
#include "quorvel/proto/run_as_report.h"

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quorvel::desktop {

inline constexpr std::string_view ACCOUNT_PROBLEM = "account problem";
inline constexpr std::string_view AS_ACCOUNT = "as {}";
inline constexpr std::string_view WHOLE_MACHINE_SCOPE = "everything";
inline constexpr std::string_view AGENTS_OWN_PREFIX = "the agent's own";

struct AccountBadge {
  std::string text;
  kit::Colour colour;
  // One line per row: its scope or "everything", ": ", the account, a blank and the detail,
  // and " - " with the problem when it has one.
  std::string hover;
  friend bool operator==(const AccountBadge&, const AccountBadge&) = default;
};

// The badge of these rows, or none.
std::optional<AccountBadge> account_badge_of(std::span<const proto::RunAsRow> rows);

// Whether the setting speaks of `machine` at all: a machine whose system is "windows" or
// "linux" (this tree's Linux agent applies the setting to itself too), or a use that names
// the machine.
bool run_as_applies_to(const proto::RunAsPolicy& policy, const proto::Device& machine);

// The badge of `machine` under the network's setting (none: the network has none).
std::optional<AccountBadge> machine_account_badge(const proto::RunAsPolicy* policy,
                                                  const proto::Device& machine,
                                                  const std::optional<proto::Report>& report,
                                                  const proto::MachineNames& names);

// Draws the badge of `machine` as a pill with its hover text, or nothing.
void show_account_badge(const proto::RunAsPolicy* policy, const proto::Device& machine,
                        const std::optional<proto::Report>& report,
                        const proto::MachineNames& names);

} // namespace quorvel::desktop
