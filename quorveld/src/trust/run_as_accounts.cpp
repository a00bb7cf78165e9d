/*
 * Keeps the run-as inputs and the accounts table that follows from them. Each setter edits its
 * part of the inputs through replace_run_as, which publishes them, logs when the resulting table
 * differs and wakes the watchers. accounts_for_inputs turns inputs into either a resolved table or
 * an error text.
 */
#include "quorvel/agent/trust/run_as_accounts.h"

#include "quorvel/proto/run_as_policy.h"

#include "quorvel/base/log.h"

#include <fmt/format.h>

#include <utility>

namespace quorvel::agent {
namespace {

const base::log::Logger& run_as_logger() {
  static const base::log::Logger logger{"quorveld::run_as"};
  return logger;
}

// Publishes the inputs as `change` edits them; when they differ afterwards, logs a change of the
// table and wakes the run-as watchers.
template <class Change> bool replace_run_as(Trust& trust, Change&& change) {
  struct Outcome {
    bool changed = false;
    RunAsInputs before;
    AccountsTable after;
  };
  Outcome outcome = trust.run_as().update([&](RunAsInputs& inputs) {
    Outcome result;
    result.before = inputs;
    change(inputs);
    // The edit is compared with a copy taken before it, so setting the same values again wakes
    // nobody.
    if (inputs == result.before) {
      return result;
    }
    result.changed = true;
    result.after = accounts_for_inputs(inputs);
    return result;
  });
  if (!outcome.changed) {
    return false;
  }
  // The old table from the inputs the published update started from, computed only once.
  if (accounts_for_inputs(outcome.before) != outcome.after) {
    if (const auto* text = std::get_if<std::string>(&outcome.after)) {
      run_as_logger().warn(ACCOUNTS_UNREADABLE, *text);
    } else {
      run_as_logger()
          .with("accounts", std::get<proto::RunAsResolution>(outcome.after).accounts.size())
          .info(ACCOUNTS_CHANGED);
    }
  }
  trust.run_as().wake();
  return true;
}

} // namespace

AccountsTable accounts_for_inputs(const RunAsInputs& inputs) {
  // Signed rules replace the delivery as a whole: setting and tags come from the same source and
  // are never mixed.
  const std::vector<std::uint8_t>& setting =
      inputs.rules ? inputs.rules->setting : inputs.delivery.policy;
  const std::vector<std::string>& tags = inputs.rules ? inputs.rules->tags : inputs.names;
  auto policy = proto::decode_run_as_policy(setting);
  if (!policy) {
    return std::string(proto::NEWER_RUN_AS_SETTING);
  }
  if (auto checked = proto::check_run_as_policy(*policy); !checked) {
    return fmt::format("{} ({})", proto::NEWER_RUN_AS_SETTING, checked.error().chain_text());
  }
  return proto::resolve_run_as(*policy, inputs.own_id, tags);
}

bool set_trust_run_as_list(Trust& trust, proto::WatchRunAs delivery,
                           std::vector<std::string> names) {
  return replace_run_as(trust, [&](RunAsInputs& inputs) {
    inputs.delivery = delivery;
    inputs.names = names;
  });
}

bool set_trust_rule_accounts(Trust& trust, std::optional<RuleAccounts> rules) {
  return replace_run_as(trust, [&](RunAsInputs& inputs) { inputs.rules = rules; });
}

void set_trust_run_as_own_id(Trust& trust, const crypto::EndpointId& id) {
  replace_run_as(trust, [&](RunAsInputs& inputs) { inputs.own_id = id; });
}

} // namespace quorvel::agent
