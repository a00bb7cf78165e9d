#pragma once
// A member of the signed rules seen as a device: the control plane's device record of it, with
// the role its owner leaves it and its end under the network's age limit, and whether a peer is
// an admin's device now.

#include "quorvel/mesh/rules/rules_chain.h"
#include "quorvel/mesh/rules/rules_document.h"

#include "quorvel/proto/device.h"

#include <cstdint>

namespace quorvel::mesh {

// `member` of `document` as a device record at `now`: a machine is an `Agent`, the role is
// `Admin` only for an admin of an admin person, `user` is "#" and the owner's number, and
// people's devices of a network with an age limit expire. The rest is empty.
proto::Device make_device_entry(const Document& document, const Member& member, std::uint64_t now);

// Whether `peer` is one of the newest version's signers and, among the members at `now`, one
// whose membership has not expired.
bool peer_is_current_admin_device(const Known& known, const EndpointId& peer, std::uint64_t now);

} // namespace quorvel::mesh
