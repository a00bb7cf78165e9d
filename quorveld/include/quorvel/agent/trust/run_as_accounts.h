#pragma once
// The accounts for commands as the Trust's run-as inputs give them, and the setters that
// replace those inputs.
//
// The table of accounts is never stored: every reader computes it from one copy of the inputs
// (`accounts_for_inputs`). Each setter compares before it replaces, so an unchanged input
// wakes nobody; a changed input wakes the run-as watchers (never the Trust's permission
// waiters) and logs (target quorveld::run_as) only when the table it gives differs from the
// one before: "the accounts for commands changed" with the field `accounts`, or the warning
// that the setting cannot be read.

#include "quorvel/agent/trust/run_as_inputs.h"
#include "quorvel/agent/trust/trust.h"

#include "quorvel/proto/control_watch.h"
#include "quorvel/proto/run_as_decision.h"

#include "quorvel/crypto/endpoint_id.h"

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorvel::agent {

inline constexpr std::string_view ACCOUNTS_CHANGED = "the accounts for commands changed";
// "{}" is the reader's text.
inline constexpr std::string_view ACCOUNTS_UNREADABLE =
    "the accounts for commands cannot be read: {}";

// The accounts for commands, or the text saying why the setting in force cannot be read (then
// every command is refused).
using AccountsTable = std::variant<std::string, proto::RunAsResolution>;

// The table of `inputs`: the rules part when present, else the control plane's policy with its
// names, resolved for `own_id`. Policy bytes that do not read give `NEWER_RUN_AS_SETTING`, a
// policy that fails its checks the same with its reason in brackets.
AccountsTable accounts_for_inputs(const RunAsInputs& inputs);

// Replaces the control plane's delivery and names; true when they differed.
bool set_trust_run_as_list(Trust& trust, proto::WatchRunAs delivery,
                           std::vector<std::string> names);
// Replaces the signed rules' part (absent while the rules are not signed); true when it
// differed.
bool set_trust_rule_accounts(Trust& trust, std::optional<RuleAccounts> rules);
// Sets this machine's endpoint id.
void set_trust_run_as_own_id(Trust& trust, const crypto::EndpointId& id);

} // namespace quorvel::agent
