#pragma once
// The checks that turn what the website asks for into rules and changes of the DNS settings.
// The website passes on what a person typed, so every text is read as typed input: the first
// refusal is returned as its text (the refusals of the readers and rule checks it calls pass
// through unchanged), and nothing is changed by a refused wish.

#include "quorvel/mesh/dns/dns_change.h"
#include "quorvel/mesh/rules/draft/rules_draft.h"
#include "quorvel/mesh/rules/rules_document.h"

#include "quorvel/proto/access_rule.h"
#include "quorvel/proto/console_messages.h"
#include "quorvel/proto/network_messages.h"

#include "quorvel/base/error.h"

#include <string_view>
#include <variant>

namespace quorvel::mesh {

inline constexpr std::string_view MACHINES_GET_PORTS_ONLY = "machines get ports only: choose ports";
inline constexpr std::string_view CHOOSE_ALLOWED_OR_PORTS =
    "choose either what is allowed or ports";
inline constexpr std::string_view SOMETHING_IS_MISSING = "something is missing";
inline constexpr std::string_view NAME_IS_MISSING = "the name is missing";

// Whether a wished rule opens ports between machines, or lets devices reach machines.
enum class WishedRuleKind { ForDevices, BetweenMachines };

// An access rule, a rule for ports, or a rule between machines; sides as typed (a person by
// address).
using WishedRule = std::variant<proto::RuleSpec, proto::PortRuleSpec, MachineRuleSpec>;

// Reads the sides of `wish` (`parse_rule_principal`), then: between machines, its ports as a
// rule between machines (`check_machine_rule`); else either what it allows as an access rule
// (`parse_allowed_list_text`, `check_access_rule_sides`) or its ports as a rule for ports
// (`check_port_rule`, a person as the one of that address in `draft`). Refusals (kind
// InvalidInput): `MACHINES_GET_PORTS_ONLY` for permissions between machines,
// `CHOOSE_ALLOWED_OR_PORTS` when both or neither are given; and those of the steps named.
base::Result<WishedRule> check_wished_rule(const RulesDraft& draft,
                                           const proto::WishChange::AddRule& wish,
                                           WishedRuleKind kind);

// The change of the DNS settings that `wish` asks for, its texts as given (the caller trims
// them). A `Record`'s `domain` is its name and its value where the name leads
// (`parse_dns_server_via`); a `Server`'s value is read by `parse_dns_server_list`, and its
// `domain`, when not empty, names the domain it answers for. Refusals (kind InvalidInput):
// `SOMETHING_IS_MISSING` for an empty value, `NAME_IS_MISSING` for a record without a name,
// and those of the two readers.
base::Result<DnsChange> check_wished_dns_entry(const proto::WishChange::Names& wish);

} // namespace quorvel::mesh
