#pragma once
// A peer's right on this machine as the file requests watch it: read from the agent's Trust
// while the request runs.

#include "quorvel/agent/files/file_service.h"
#include "quorvel/agent/trust/trust.h"

#include "quorvel/proto/permissions.h"

#include "quorvel/crypto/endpoint_id.h"

#include <memory>

namespace quorvel::agent {

// `peer`'s hold of `permission` under `trust`, which it holds only weakly: once the Trust is
// gone the right counts as lost.
PeerRight peer_right(std::weak_ptr<const Trust> trust, crypto::EndpointId peer,
                     proto::Permission permission);

} // namespace quorvel::agent
