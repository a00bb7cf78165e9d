/*
 * Flattens the rules of a signed document into rows for the `rules` table. Each side becomes text
 * after the directory has supplied the text for a person, and access rules come before port rules
 * in the result. Both kinds share one row type: an access row has permission bits and empty ports,
 * while a port row has 0 bits and its ranges as text.
 */
#include "quorvel/control/store/rule_rows.h"

#include "quorvel/control/store/stored_values.h"

#include "quorvel/mesh/rules/rule_text.h"
#include "quorvel/proto/port_ranges.h"

namespace quorvel::control {
namespace {

// People on signed sides are named by number; the table keeps their addresses.
proto::Selector with_address(const proto::Selector& side, const mesh::Directory& directory) {
  // Only a `User` side needs the directory; every other kind passes through unchanged.
  if (const auto* user = std::get_if<proto::Selector::User>(&side.value)) {
    return proto::Selector{proto::Selector::User{person_side_text(user->email, directory)}};
  }
  return side;
}

} // namespace

RuleRow make_rule_row(const proto::Selector& from, const proto::Selector& to, std::uint8_t allow,
                      std::string_view ports) {
  return RuleRow{mesh::format_rule_principal(from), mesh::format_rule_principal(to),
                 std::string(ports), allow};
}

std::vector<RuleRow> rule_rows_of_document(const mesh::Document& document,
                                           const mesh::Directory& directory) {
  std::vector<RuleRow> rows;
  rows.reserve(document.access.size() + document.ports.size());
  for (const proto::Rule& rule : document.access) {
    rows.push_back(make_rule_row(with_address(rule.spec.from, directory),
                                 with_address(rule.spec.to, directory), rule.spec.allow.bits, ""));
  }
  for (const proto::PortRule& rule : document.ports) {
    rows.push_back(make_rule_row(with_address(rule.spec.from, directory),
                                 with_address(rule.spec.to, directory), 0,
                                 proto::format_port_ranges(rule.spec.ports)));
  }
  return rows;
}

} // namespace quorvel::control
