#pragma once
// Rows of the `rules` table in their text form, and the rows a signed document implies.
//
// A side is "*" (everyone), a device's name as it is, "tag:" and a tag, "role:admin" or
// "role:member", or "user:" and an e-mail address. Access rules have empty `ports`; port
// rules allow nothing (0) and carry their port list ("all", "none", or "22,8000-8100").

#include "quorvel/mesh/rules/rules_document.h"
#include "quorvel/proto/access_rule.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::control {

struct RuleRow {
  std::string from_sel;
  std::string to_sel;
  std::string ports;
  std::uint8_t allow = 0;

  friend bool operator==(const RuleRow&, const RuleRow&) = default;
};

RuleRow make_rule_row(const proto::Selector& from, const proto::Selector& to, std::uint8_t allow,
                      std::string_view ports);

// The document's access rules in order, then its port rules in order; a person named by number
// becomes the directory's address for that number.
std::vector<RuleRow> rule_rows_of_document(const mesh::Document& document,
                                           const mesh::Directory& directory);

} // namespace quorvel::control
