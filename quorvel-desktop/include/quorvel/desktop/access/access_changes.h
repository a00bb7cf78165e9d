#pragma once
// What the Access page fetches and changes: the rules with the people they name, the rules for
// ports, the networks behind machines, and an admin's removal or addition of one rule.
//
//     load_access_rules_and_people   rules and people side by side; the first failure ends both
//     remove_access_rule             signed change, else `RemoveRule` at the control plane
//     remove_ports_rule              a port rule: signed change, else `RemovePortRule`
//                                    a rule behind a machine: signed change only
//     add_access_rule                Access / Ports: as removal, with `AddRule` / `AddPortRule`
//                                    Behind: `add_subnet_rule_signed`
//                                    NameBehind: machines asked one after another, then one
//                                    rule behind a machine for each address found
//
// Every change of signed rules is `mesh::run_signed_change` with one draft step; nothing is
// kept between calls, and every exchange is bounded by ADMIN_ACTION_LIMIT.

#include "quorvel/mesh/rules/client/rules_sync.h"
#include "quorvel/mesh/rules/draft/rules_draft.h"
#include "quorvel/mesh/rules/rules_document.h"
#include "quorvel/mesh/subnets/subnet_changes.h"

#include "quorvel/proto/access_rule.h"
#include "quorvel/proto/control_reply.h"
#include "quorvel/proto/network_messages.h"
#include "quorvel/proto/port_ranges.h"

#include "quorvel/crypto/endpoint_id.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/error.h"
#include "quorvel/base/ip_address.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace quorvel::desktop {

// "{}" is the name looked up behind the machines.
inline constexpr std::string_view NO_MACHINE_FINDS_NAME = "no machine finds {} in its network";
inline constexpr std::string_view MACHINE_DID_NOT_ANSWER = "the machine did not answer in time";
// How long one machine may take to look a name up.
inline constexpr std::chrono::seconds NAME_BEHIND_LIMIT{20};

// A rule for a host behind some machine, by its name: stored as rules for the addresses the
// machines find for it when it is saved.
struct NameBehindRule {
  proto::Selector from;
  std::string name;
  proto::PortRanges ports;
  friend bool operator==(const NameBehindRule&, const NameBehindRule&) = default;
};

// A checked rule to add: an access rule, a rule for ports, a rule for a network behind a
// machine, a rule for a name behind a machine.
using NewRule =
    std::variant<proto::RuleSpec, proto::PortRuleSpec, mesh::SubnetRuleSpec, NameBehindRule>;

// One entry of the list of rules for ports: a port rule or a rule behind a machine.
using RuleForPorts = std::variant<proto::PortRule, mesh::SubnetRule>;

struct AccessRulesAndPeople {
  std::vector<proto::Rule> rules;
  std::vector<proto::User> people;
  friend bool operator==(const AccessRulesAndPeople&, const AccessRulesAndPeople&) = default;
};

// Both lists asked side by side on one task; the first to fail ends the fetch with its failure
// and the other is cancelled.
boost::asio::awaitable<base::Result<AccessRulesAndPeople>>
load_access_rules_and_people(mesh::RulesAsker asker);
boost::asio::awaitable<base::Result<std::vector<proto::PortRule>>>
load_access_port_rules(mesh::RulesAsker asker);
// Offers, approvals and rules behind machines; approvals and rules are empty without signed
// rules, and any device but a signing admin's with the people directory fails.
boost::asio::awaitable<base::Result<mesh::SubnetsOverview>>
load_access_subnets_view(mesh::RulesAsker asker);

// Fails with "rule {} not found" when no access rule has the id, with "unexpected response: "
// for another answer of the control plane.
boost::asio::awaitable<base::Result<proto::Rule>> remove_access_rule(mesh::RulesAsker asker,
                                                                     std::uint64_t id);
// The removed entry of the same kind. A rule behind a machine on a network without signed
// rules fails with `mesh::SUBNETS_NEED_SIGNED_RULES` and nothing is asked to change.
boost::asio::awaitable<base::Result<RuleForPorts>> remove_ports_rule(mesh::RulesAsker asker,
                                                                     RuleForPorts rule);

// The draft step that adds an access rule or a rule for ports.
std::function<base::Result<std::uint64_t>(mesh::RulesDraft&)>
add_rule_step(const std::variant<proto::RuleSpec, proto::PortRuleSpec>& rule);

// Asks one machine for the addresses of a name in the networks behind it.
using AskNameBehind =
    std::function<boost::asio::awaitable<base::Result<std::vector<base::IpAddress>>>(
        crypto::EndpointId machine, std::string name)>;

// The machines the approvals name, each once in the order of its first approval, leaving out
// ids that are no Ed25519 public key.
std::vector<crypto::EndpointId> name_behind_candidates(std::span<const mesh::Approval> approvals);

// Of `found`, what `machine` may make reachable: no reserved address, and inside one of the
// networks the approvals give that machine.
std::vector<base::IpAddress> addresses_behind(std::span<const mesh::Approval> approvals,
                                              const crypto::EndpointId& machine,
                                              std::span<const base::IpAddress> found);

// The machines asked one after another, each within `limit` on `clock`, until one finds `name`
// at an address it may make reachable; else `NO_MACHINE_FINDS_NAME` with ": " and the last
// failure (a machine that answers only unusable addresses does not replace it).
boost::asio::awaitable<base::Result<std::vector<base::IpAddress>>>
find_name_behind(std::span<const mesh::Approval> approvals,
                 std::span<const crypto::EndpointId> candidates, std::string name,
                 AskNameBehind ask, base::Clock& clock, base::Clock::duration limit);

// Adds `rule`. For a name behind machines, `candidates` are asked within NAME_BEHIND_LIMIT each
// on the node's clock, and the rules for the first found addresses stay when a later one fails.
boost::asio::awaitable<base::Result<void>>
add_access_rule(mesh::RulesAsker asker, NewRule rule, std::vector<mesh::Approval> approvals,
                std::vector<crypto::EndpointId> candidates);

} // namespace quorvel::desktop
