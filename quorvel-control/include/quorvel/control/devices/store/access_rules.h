#pragma once
// A network's access rules and rules for ports, as the control plane keeps them while the
// network's rules are not signed (table `rules`, both kinds in one table).
//
// An access rule has empty `ports` and its permission bits in `allow`; a rule for ports has
// its port list in `ports` and `allow` 0. Both sides are kept in their text form ("*", a
// device's name, "tag:NAME", "role:admin", "user:ADDRESS"). Rows whose sides or ports no
// longer read are left out of the lists, so they can neither be shown nor removed by id.
//
// Every change here refuses a network with signed rules (`SIGNED_RULES_REFUSAL`) before it
// writes anything.

#include "quorvel/control/store/store.h"
#include "quorvel/control/store/store_error.h"

#include "quorvel/proto/access_rule.h"
#include "quorvel/proto/network_messages.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::control {

// Filled with the machine's name and the rule's permissions.
inline constexpr std::string_view RULE_FROM_MACHINE =
    "machines get ports only: {} is a machine, and a rule from it cannot allow {}; to let it "
    "reach ports of another machine, add a rule between machines, which needs signed rules";
// Filled with the machine's name.
inline constexpr std::string_view PORT_RULE_FROM_MACHINE =
    "rules between machines need signed rules: {} is a machine, and rules for ports are for "
    "client devices; turn on signed rules, and then add a rule between machines";

// The network's access rules by id. An id below 1 reads as 0; an `allow` outside 0 to 255
// reads as no permission, others lose the bit above the seven permissions.
base::Result<std::vector<proto::Rule>> list_rules(Store& store, std::string_view network);

// The network's rules for ports by id, their ports in canonical form.
base::Result<std::vector<proto::PortRule>> list_port_rules(Store& store, std::string_view network);

// Checks and stores an access rule; the rule with its new id. Refusals (`Invalid`), in this
// order: signed rules, a rule that allows nothing (`mesh::RULE_ALLOWS_NOTHING`), a role as the
// machines' side (`mesh::ROLES_ARE_FOR_CLIENTS`), a machine named as `from`
// (`RULE_FROM_MACHINE`); then `NotFound` "device NAME" for a side naming no device of the
// network, `from` first.
base::Result<proto::Rule> add_rule(Store& store, std::string_view network,
                                   const proto::RuleSpec& spec);

// Removes the access rule with that id; the rule as it was listed. Refuses signed rules;
// `NotFound` "rule ID" when no access rule of the network has the id (a rule for ports
// included).
base::Result<proto::Rule> remove_rule(Store& store, std::string_view network, std::uint64_t id);

// What a rule for ports must be before the network's devices are looked at: at least one port
// (`mesh::PORT_RULE_NEEDS_PORT`), at most 64 ports and ranges (`mesh::TOO_MANY_PORT_RANGES`),
// machines named by name, tag or * (`mesh::PORT_RULE_TARGETS`); each refusal is `Invalid`.
base::Result<void> validate_port_rule(const proto::PortRuleSpec& spec);

// Checks and stores a rule for ports; the rule with its new id. Refusals (`Invalid`), in this
// order: signed rules, `validate_port_rule`, a machine named as `from`
// (`PORT_RULE_FROM_MACHINE`); then `NotFound` as for `add_rule`.
base::Result<proto::PortRule> add_port_rule(Store& store, std::string_view network,
                                            const proto::PortRuleSpec& spec);

// Removes the rule for ports with that id, as `remove_rule` does for access rules.
base::Result<proto::PortRule> remove_port_rule(Store& store, std::string_view network,
                                               std::uint64_t id);

// The name of the network's machine that `side` names; none for any other side, a person's
// device or a name no device has.
base::Result<std::optional<std::string>>
machine_named_by_selector(Store& store, std::string_view network, const proto::Selector& side);

// Nothing, or `NotFound` "device NAME" for the first of `from`, `to` that names a device the
// network lacks.
base::Result<void> require_named_devices_exist(Store& store, std::string_view network,
                                               const proto::Selector& from,
                                               const proto::Selector& to);

namespace detail {
class SqliteConnection;
base::Result<std::vector<proto::Rule>> list_rules(SqliteConnection& conn, std::string_view network);
base::Result<std::vector<proto::PortRule>> list_port_rules(SqliteConnection& conn,
                                                           std::string_view network);
} // namespace detail

} // namespace quorvel::control
