#pragma once
// What the signed rules let this device reach through machines: the subnet routes with their
// port rules and the exits it may use. Only a person's device whose membership has not expired
// gets any; a machine or a device the rules do not list gets none.

#include "quorvel/network/engine/engine.h"

#include "quorvel/mesh/rules/rules_document.h"

#include "quorvel/proto/endpoint_id.h"

#include <cstdint>

namespace quorvel::network {

// The view for `me` at `now_ms` (milliseconds since 1970). Routes are the approved subnets
// that overlap one of the device's subnet rules, outside the reserved blocks and the network's
// own ranges, one per network with its machines in the rules' order, the most specific first.
RulesView compute_rules_view(const mesh::Document& document, const proto::EndpointId& me,
                             std::uint64_t now_ms);

} // namespace quorvel::network
