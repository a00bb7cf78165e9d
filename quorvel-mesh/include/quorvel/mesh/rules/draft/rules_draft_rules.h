#pragma once
// Draft steps that change what members may do and how the network is set up: access rules,
// port rules and rules between machines, subnets behind machines and exits with their
// approvals and rules, the accounts for commands, the DNS settings and devices' tags.
//
// As in rules_draft_people.h, each step works on a `RulesDraft` (rules_draft.h), refuses with a
// text for people, or changes the draft and returns what it made or took out. New entries take
// their numbers from the document's `next`. Rules are returned after removal in their shown
// form, a person by e-mail address; the draft keeps people by number. Counts of rules are left
// to the checks at sealing.

#include "quorvel/mesh/rules/draft/rules_draft.h"

#include "quorvel/proto/access_rule.h"
#include "quorvel/proto/address.h"
#include "quorvel/proto/dns_messages.h"
#include "quorvel/proto/dns_settings.h"
#include "quorvel/proto/network_messages.h"
#include "quorvel/proto/run_as_policy.h"

#include "quorvel/base/error.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::mesh {

inline constexpr std::string_view NAMED_MACHINE_GETS_PORTS_ONLY =
    "{} is a machine, and machines get ports only: use --port, for ports of other machines";
inline constexpr std::string_view PORT_RULES_FOR_CLIENTS =
    "{0} is a machine, and rules for ports are for client devices: add a rule between machines "
    "instead (`qv rule add --from {0} --to MACHINE --port PORT`)";
inline constexpr std::string_view RULE_NOT_FOUND = "rule {} not found";
inline constexpr std::string_view OWN_ADDRESSES_IN_SUBNET =
    "this network's own addresses are in {}; machines are reached by their names";
inline constexpr std::string_view SUBNET_NEEDS_MEMBER_MACHINE =
    "only machines that belong to the network make others reachable; approve the machine first";
inline constexpr std::string_view AT_MOST_500_SUBNETS = "a network has at most 500 subnets";
inline constexpr std::string_view NO_APPROVED_SUBNET =
    "there is no approved subnet with the number {}";
inline constexpr std::string_view NO_APPROVED_EXIT = "there is no approved exit with the number {}";
inline constexpr std::string_view EXIT_NEEDS_MEMBER_MACHINE =
    "only machines that belong to the network are exits; approve the machine first";
inline constexpr std::string_view AT_MOST_100_EXITS = "a network has at most 100 exits";
inline constexpr std::string_view ONLY_MACHINES_ARE_EXITS =
    "{} is not a machine; only machines are exits";

// Appends an access rule. Refusals: those of `check_access_rule_sides`,
// `NAMED_MACHINE_GETS_PORTS_ONLY` for a machine by name as `from`, `DEVICE_NAMED_NOT_FOUND`,
// `NOT_IN_THIS_NETWORK`.
base::Result<proto::Rule> add_rule_to_draft(RulesDraft& draft, const proto::RuleSpec& spec);

// Appends a port rule, its ports as given. Refusals: those of `check_port_rule` for its ports and
// machines, `PORT_RULES_FOR_CLIENTS` for a machine by name as `from`, `DEVICE_NAMED_NOT_FOUND`,
// `NOT_IN_THIS_NETWORK`.
base::Result<proto::PortRule> add_port_rule_to_draft(RulesDraft& draft,
                                                     const proto::PortRuleSpec& spec);

// Each removes every rule numbered `number` from its own list. Refusal: `RULE_NOT_FOUND`.
base::Result<proto::Rule> remove_rule_from_draft(RulesDraft& draft, std::uint64_t number);
base::Result<proto::PortRule> remove_port_rule_from_draft(RulesDraft& draft, std::uint64_t number);
base::Result<MachineRule> remove_machine_rule_from_draft(RulesDraft& draft, std::uint64_t number);
base::Result<SubnetRule> remove_subnet_rule_in_draft(RulesDraft& draft, std::uint64_t number);
base::Result<ExitRule> remove_exit_in_draft(RulesDraft& draft, std::uint64_t number);

// Approves `subnet` behind `machine`; the same approval again is the one there. Refusals: the
// reason of `explain_reserved_network`, `OWN_ADDRESSES_IN_SUBNET`, `SUBNET_NEEDS_MEMBER_MACHINE`,
// `AT_MOST_500_SUBNETS`.
base::Result<Approval> approve_machine_subnet_in_draft(RulesDraft& draft, const EndpointId& machine,
                                                       const proto::Subnet& subnet);

// Appends a rule for a subnet. Refusals: `SUBNET_RULE_NEEDS_PORT`, `TOO_MANY_PORT_RANGES`, those
// of the subnet as for an approval, `DEVICE_NAMED_NOT_FOUND`, `NOT_IN_THIS_NETWORK`.
base::Result<SubnetRule> add_subnet_rule_to_draft(RulesDraft& draft, const SubnetRuleSpec& spec);

// The rules for ports in their shown form, in the draft's order.
std::vector<proto::PortRule> shown_port_rules_of_draft(const RulesDraft& draft);

// Refusal: `NO_APPROVED_SUBNET`.
base::Result<Approval> remove_approved_subnet_by_number(RulesDraft& draft, std::uint64_t number);
// Moves the approval to where the first approval of its subnet is; those in between move one
// place back. Refusal: `NO_APPROVED_SUBNET`.
base::Result<Approval> move_subnet_approval_first(RulesDraft& draft, std::uint64_t number);

// The subnets part with its rules in their shown form.
Subnets shown_subnets_of_draft(const RulesDraft& draft);

// Approves `machine` as an exit; approving it again gives its approval. Refusals:
// `EXIT_NEEDS_MEMBER_MACHINE`, `AT_MOST_100_EXITS`.
base::Result<ExitApproval> approve_exit_in_draft(RulesDraft& draft, const EndpointId& machine);

// Appends a rule for exits; `via` stays as given. Refusals: `DEVICE_NAMED_NOT_FOUND`,
// `ONLY_MACHINES_ARE_EXITS`, `NOT_IN_THIS_NETWORK`.
base::Result<ExitRule> add_exit_rule_to_draft(RulesDraft& draft, const ExitRuleSpec& spec);

// Refusal: `NO_APPROVED_EXIT`.
base::Result<ExitApproval> remove_approved_exit_by_number(RulesDraft& draft, std::uint64_t number);
// Moves the approval to the front. Refusal: `NO_APPROVED_EXIT`.
base::Result<ExitApproval> move_exit_approval_first(RulesDraft& draft, std::uint64_t number);

// The exits part with its rules in their shown form.
Exits shown_exits_of_draft(const RulesDraft& draft);

// Applies an admin's change of the accounts for commands and returns the text that describes
// it. Refusals: `proto::NO_MACHINE_OF_NETWORK` for a use on a machine that is not one here,
// `NEWER_RUN_AS_SETTING` when the setting does not read, the refusals of `apply_run_as_edit`.
base::Result<std::string> set_run_as_in_draft(RulesDraft& draft, const proto::RunAsEdit& edit);

// Replaces the DNS settings with `settings` in their normal form, and returns them with their
// revision. Refusals: those of `validate_dns_settings`, `check_dns_names_for_draft` and
// `check_dns_name_target`.
base::Result<proto::DnsState> set_dns_settings_in_draft(RulesDraft& draft,
                                                        const proto::DnsSettings& settings);

// Removes the tags `remove` from the member named `device` (or with that id), then adds `add`;
// its tags stay sorted and each once. Refusals: `INVALID_TAG` for the first tag that is none,
// `DEVICE_NAMED_NOT_FOUND`, `TOO_MANY_TAGS` (the draft is changed by then).
base::Result<proto::Device> set_tags_in_draft(RulesDraft& draft, std::string_view device,
                                              std::span<const std::string> add,
                                              std::span<const std::string> remove);

} // namespace quorvel::mesh
