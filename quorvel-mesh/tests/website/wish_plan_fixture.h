#pragma once
// The office network of the draft tests as a website wish sees it: Ann (an admin) with the
// laptop that drafts and a phone, Bo (a member) with the tablet, and the machine "nas".

#include "quorvel/mesh/rules/check_code.h"
#include "quorvel/mesh/website/wish_change.h"

#include "../rules_draft_fixture.h"

#include <string>
#include <vector>

namespace quorvel::mesh::testing {

inline std::string code_of(const EndpointId& id) {
  return format_check_code(id.bytes());
}

// What a device's detail lines say first.
inline std::string gave_itself(std::string_view name, const EndpointId& id) {
  return std::string(name) + " is the name that the device gave itself. Its code is " +
         code_of(id) + ".";
}

inline WishContext office_context(std::vector<proto::Waiting> waiting = {}) {
  static const Known known = office();
  return make_wish_context(begin(known), std::move(waiting), laptop_keys().id());
}

inline proto::WishChange wish_of(auto change) {
  return proto::WishChange{std::move(change)};
}

} // namespace quorvel::mesh::testing
