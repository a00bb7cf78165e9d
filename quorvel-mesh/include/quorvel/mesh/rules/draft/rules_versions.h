#pragma once
// Signed versions in the one form in which they are handed on: to the control plane, to
// another device, and into the keeper.

#include "quorvel/mesh/rules/draft/rules_draft.h"

#include "quorvel/proto/signed_rules_messages.h"

namespace quorvel::mesh {

// The version this device just sealed.
proto::RulesVersions rules_versions_of(SealedVersion sealed);

// The versions of an answer, without what the answering side lists beside them.
proto::RulesVersions rules_versions_of(proto::TrustState state);

// An answer that carries `versions`, with nothing listed beside them.
proto::TrustState trust_state_of(proto::RulesVersions versions);

} // namespace quorvel::mesh
