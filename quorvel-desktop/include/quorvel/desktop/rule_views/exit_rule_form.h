#pragma once
// The action row of the Access page's form "Add a rule for exits": Add reads the form's two
// inputs as the sides of a rule (who may send their internet traffic through which exit) and
// leaves them for the page to start the change; Cancel closes the form. Parse errors only set
// the form's error line, as sentences. Window thread only.

#include "quorvel/proto/access_rule.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quorvel::desktop {

inline constexpr std::string_view ADD_EXIT_RULE = "Add";

// Who, and through which exit.
using ExitRulePrincipals = std::pair<proto::Selector, proto::Selector>;

// What the row reads and writes of the form's state.
struct ExitRuleFormRow {
  // A change of the form runs; Add waits for it.
  bool busy = false;
  const std::string& who;
  // Empty for "Any exit", else the chosen machine's name.
  const std::string& through;
  std::optional<std::string>& error;
  // Taken by the page in the same frame, which then starts the change.
  std::optional<ExitRulePrincipals>& pending;
  bool& cancelled;
};

// What a click on Add does: both sides parsed (an empty through is every exit), else the first
// failure's message as a sentence in `error`.
void take_exit_rule_add(const ExitRuleFormRow& row);

// Add and Cancel in one row.
void draw_exit_rule_form_buttons(const ExitRuleFormRow& row);

} // namespace quorvel::desktop
