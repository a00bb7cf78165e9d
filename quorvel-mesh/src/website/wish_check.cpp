/*
 * Turns the typed text of a wished rule or DNS entry into a checked, typed value, or into a
 * refusal. check_wished_rule parses both sides, lets the rule kind and the filled-in fields decide
 * which spec to build, and checks that spec against the draft or on its own.
 * check_wished_dns_entry maps the chosen part and the add flag to one DnsChange. Neither stores
 * anything: the caller applies the result.
 */
#include "quorvel/mesh/website/wish_check.h"

#include "quorvel/mesh/dns/dns_text.h"
#include "quorvel/mesh/rules/rule_sides.h"
#include "quorvel/mesh/rules/rule_text.h"
#include "quorvel/mesh/rules/rules_check.h"
#include "quorvel/proto/typed_text.h"

#include "rules/refusal.h"

#include <optional>
#include <string>
#include <utility>

namespace quorvel::mesh {
namespace {

// The rule checks know people by number, as the signed rules name them; a typed address that
// no person has is left as it is, for the check to refuse.
proto::Selector as_signed(const Directory& directory, const proto::Selector& side) {
  if (auto resolved = resolve_principal(directory, side)) {
    return std::move(*resolved);
  }
  return side;
}

} // namespace

base::Result<WishedRule> check_wished_rule(const RulesDraft& draft,
                                           const proto::WishChange::AddRule& wish,
                                           WishedRuleKind kind) {
  auto from = parse_rule_principal(wish.from);
  if (!from) {
    return std::move(from.error());
  }
  auto to = parse_rule_principal(wish.to);
  if (!to) {
    return std::move(to.error());
  }
  // Both fields are trimmed before the tests below, so a field holding only blanks counts as not
  // filled in.
  const std::string_view allow = proto::trim_white_space(wish.allow);
  const std::string_view ports_text = proto::trim_white_space(wish.ports);

  // Rules between machines can open ports but cannot use the allow list. Empty port text is not
  // caught here but goes to parse_port_list.
  if (kind == WishedRuleKind::BetweenMachines) {
    if (!allow.empty()) {
      return detail::typed_refusal(MACHINES_GET_PORTS_ONLY);
    }
    auto ports = parse_port_list(ports_text);
    if (!ports) {
      return std::move(ports.error());
    }
    MachineRuleSpec spec{std::move(*from), std::move(*to), std::move(*ports)};
    if (auto checked = check_machine_rule(draft.document, spec); !checked) {
      return std::move(checked.error());
    }
    return WishedRule{std::move(spec)};
  }

  // True when both fields are empty and also when both are filled, so one test enforces exactly
  // one of the two. From here on, a non-empty port text means that allow is empty.
  if (allow.empty() == ports_text.empty()) {
    return detail::typed_refusal(CHOOSE_ALLOWED_OR_PORTS);
  }
  if (!ports_text.empty()) {
    auto ports = parse_port_list(ports_text);
    if (!ports) {
      return std::move(ports.error());
    }
    proto::PortRuleSpec spec{std::move(*from), std::move(*to), std::move(*ports)};
    // Only the check sees the resolved sides. The value returned is the spec as typed, so whoever
    // adds the rule still gets the sides the person wrote.
    const proto::PortRuleSpec signed_form{as_signed(draft.directory, spec.from),
                                          as_signed(draft.directory, spec.to), spec.ports};
    if (auto checked = check_port_rule(draft.document, signed_form); !checked) {
      return std::move(checked.error());
    }
    return WishedRule{std::move(spec)};
  }
  auto allowed = parse_allowed_list_text(allow);
  if (!allowed) {
    return std::move(allowed.error());
  }
  proto::RuleSpec spec{std::move(*from), std::move(*to), *allowed};
  // Access rules are judged by their sides alone, without looking at the draft's document.
  if (auto checked = check_access_rule_sides(spec); !checked) {
    return std::move(checked.error());
  }
  return WishedRule{std::move(spec)};
}

// Expects text that is already trimmed, since it tests for emptiness only; the Names overload of
// Describer trims before calling.
base::Result<DnsChange> check_wished_dns_entry(const proto::WishChange::Names& wish) {
  if (wish.value.empty()) {
    return detail::typed_refusal(SOMETHING_IS_MISSING);
  }
  // An empty domain becomes nullopt, so "not given" is kept apart from an empty name. Only the
  // Record and Server cases read it.
  std::optional<std::string> second;
  if (!wish.domain.empty()) {
    second = wish.domain;
  }
  switch (wish.what) {
  case proto::NamesPart::Search:
    return wish.add ? DnsChange{DnsChange::AddSearch{wish.value}}
                    : DnsChange{DnsChange::RemoveSearch{wish.value}};
  case proto::NamesPart::List:
    return wish.add ? DnsChange{DnsChange::AddList{wish.value}}
                    : DnsChange{DnsChange::RemoveList{wish.value}};
  case proto::NamesPart::Allowed:
    return wish.add ? DnsChange{DnsChange::Allow{wish.value}}
                    : DnsChange{DnsChange::Disallow{wish.value}};
  case proto::NamesPart::Record: {
    // For a record the domain field holds the name and the value its target, so both are required.
    // A server may come without a domain, and nullopt is then passed on.
    if (!second) {
      return detail::typed_refusal(NAME_IS_MISSING);
    }
    auto target = parse_dns_server_via(wish.value);
    if (!target) {
      return std::move(target.error());
    }
    if (wish.add) {
      return DnsChange{DnsChange::AddRecord{{std::move(*second), std::move(*target)}}};
    }
    return DnsChange{DnsChange::RemoveRecord{std::move(*second), std::move(*target)}};
  }
  case proto::NamesPart::Server: {
    auto server = parse_dns_server_list(wish.value);
    if (!server) {
      return std::move(server.error());
    }
    if (wish.add) {
      return DnsChange{DnsChange::AddServer{std::move(*server), std::move(second)}};
    }
    return DnsChange{DnsChange::RemoveServer{std::move(*server), std::move(second)}};
  }
  }
  // Decoding refuses indexes beyond the enum's variants.
  return detail::typed_refusal(SOMETHING_IS_MISSING);
}

} // namespace quorvel::mesh
