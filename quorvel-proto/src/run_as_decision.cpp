#include "quorvel/proto/run_as_decision.h"

#include <fmt/format.h>

#include <algorithm>

namespace quorvel::proto {
namespace {

bool applies_to(const RunAsScope& scope, const EndpointId& machine,
                const std::vector<std::string>& tags) {
  if (std::holds_alternative<RunAsScope::All>(scope.value)) {
    return true;
  }
  if (const auto* tag = std::get_if<RunAsScope::Tag>(&scope.value)) {
    return std::find(tags.begin(), tags.end(), tag->tag) != tags.end();
  }
  return std::get<RunAsScope::Machine>(scope.value).id == machine;
}

// All < Tag < Machine, by kind only: two tags are as specific as each other.
std::size_t specificity(const RunAsScope& scope) {
  return scope.value.index();
}

// Decides one group from the uses that match it, in policy order; nothing without any.
std::optional<RunAsDecision> decide(std::optional<std::string> program,
                                    const std::vector<const RunAsUse*>& matching) {
  if (matching.empty()) {
    return std::nullopt;
  }
  std::size_t most = 0;
  for (const RunAsUse* use : matching) {
    most = std::max(most, specificity(use->scope));
  }
  std::vector<const RunAsUse*> counted;
  for (const RunAsUse* use : matching) {
    if (specificity(use->scope) == most) {
      counted.push_back(use);
    }
  }
  const bool agree = std::all_of(counted.begin(), counted.end(), [&](const RunAsUse* use) {
    return use->account == counted.front()->account;
  });
  if (agree) {
    return RunAsDecision{std::move(program),
                         RunAsDecision::Chosen{counted.front()->account, counted.front()->scope}};
  }
  std::vector<std::string> scopes;
  scopes.reserve(counted.size());
  for (const RunAsUse* use : counted) {
    scopes.push_back(scope_text(use->scope, THIS_MACHINE));
  }
  return RunAsDecision{std::move(program),
                       RunAsDecision::Conflict{fmt::format(fmt::runtime(CHOOSE_DIFFERENT_ACCOUNTS),
                                                           fmt::join(scopes, " and "))}};
}

const RunAsAccount* find_account(const RunAsPolicy& policy, std::string_view name) {
  auto found = std::find_if(policy.accounts.begin(), policy.accounts.end(),
                            [&](const RunAsAccount& account) { return account.name == name; });
  return found == policy.accounts.end() ? nullptr : &*found;
}

std::optional<std::string> password_state(const RunAsPolicy& policy,
                                          const std::optional<std::string>& account,
                                          const std::optional<Report>& report) {
  if (!report) {
    if (!account) {
      return std::nullopt;
    }
    return std::string(NOT_CONFIRMED_OFFLINE);
  }
  if (report->problem) {
    return report->problem;
  }
  if (!account) {
    return std::nullopt;
  }
  auto state = std::find_if(report->accounts.begin(), report->accounts.end(),
                            [&](const AccountState& s) { return s.name == *account; });
  if (state == report->accounts.end()) {
    return std::string(NOT_CONFIRMED_YET);
  }
  if (state->problem) {
    return state->problem;
  }
  const RunAsAccount* in_policy = find_account(policy, *account);
  if (in_policy != nullptr && state->version < in_policy->version) {
    return std::string(WAITS_FOR_NEWEST_PASSWORD);
  }
  return std::nullopt;
}

} // namespace

RunAsResolution resolve_run_as(const RunAsPolicy& policy, const EndpointId& machine,
                               const std::vector<std::string>& tags) {
  std::vector<const RunAsUse*> applicable;
  for (const RunAsUse& use : policy.uses) {
    if (applies_to(use.scope, machine, tags)) {
      applicable.push_back(&use);
    }
  }

  RunAsResolution resolution;
  std::vector<const RunAsUse*> general;
  std::vector<std::string> programs;
  for (const RunAsUse* use : applicable) {
    if (use->programs.empty()) {
      general.push_back(use);
    }
    for (const std::string& program : use->programs) {
      if (std::find(programs.begin(), programs.end(), program) == programs.end()) {
        programs.push_back(program);
      }
    }
  }
  if (auto decision = decide(std::nullopt, general)) {
    resolution.decisions.push_back(std::move(*decision));
  }
  for (const std::string& program : programs) {
    std::vector<const RunAsUse*> matching;
    for (const RunAsUse* use : applicable) {
      if (std::find(use->programs.begin(), use->programs.end(), program) != use->programs.end()) {
        matching.push_back(use);
      }
    }
    if (auto decision = decide(program, matching)) {
      resolution.decisions.push_back(std::move(*decision));
    }
  }

  // Every account an applicable use names, also where a more specific use decides or uses
  // disagree: a peer may still ask for it by name.
  std::vector<std::string> named;
  for (const RunAsUse* use : applicable) {
    if (use->account) {
      named.push_back(*use->account);
    }
  }
  std::sort(named.begin(), named.end());
  named.erase(std::unique(named.begin(), named.end()), named.end());
  for (const std::string& name : named) {
    if (const RunAsAccount* account = find_account(policy, name)) {
      resolution.accounts.push_back(*account);
    }
  }
  return resolution;
}

std::vector<RunAsRow> describe_run_as(const RunAsPolicy& policy, const EndpointId& machine,
                                      const std::vector<std::string>& tags,
                                      const std::optional<Report>& report,
                                      const MachineNames& machine_names) {
  const RunAsResolution resolution = resolve_run_as(policy, machine, tags);
  std::vector<RunAsRow> rows;
  const bool general_decided =
      std::any_of(resolution.decisions.begin(), resolution.decisions.end(),
                  [](const RunAsDecision& decision) { return !decision.program; });
  if (!general_decided) {
    rows.push_back(RunAsRow{std::string(AGENTS_OWN_ACCOUNT), std::string(NOTHING_CHOSEN),
                            std::nullopt, std::nullopt});
  }
  for (const RunAsDecision& decision : resolution.decisions) {
    if (const auto* conflict = std::get_if<RunAsDecision::Conflict>(&decision.outcome)) {
      rows.push_back(RunAsRow{std::string(NO_ACCOUNT), conflict->message, decision.program,
                              conflict->message});
      continue;
    }
    const auto& chosen = std::get<RunAsDecision::Chosen>(decision.outcome);
    std::string account(AGENTS_OWN_ACCOUNT);
    if (chosen.account) {
      const RunAsAccount* in_policy = find_account(policy, *chosen.account);
      account = in_policy != nullptr ? fmt::format(fmt::runtime(ACCOUNT_WITH_WINDOWS_NAME),
                                                   *chosen.account, account_of(in_policy->setting))
                                     : *chosen.account;
    }
    std::string machine_text;
    if (const auto* own = std::get_if<RunAsScope::Machine>(&chosen.scope.value)) {
      machine_text = machine_names(own->id);
    }
    rows.push_back(
        RunAsRow{std::move(account),
                 fmt::format(fmt::runtime(FROM_SCOPE), scope_text(chosen.scope, machine_text)),
                 decision.program, password_state(policy, chosen.account, report)});
  }
  return rows;
}

} // namespace quorvel::proto
