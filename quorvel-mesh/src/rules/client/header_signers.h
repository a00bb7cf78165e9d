#pragma once
// Whether a device signed a version, as the client's files ask it.

#include "quorvel/proto/endpoint_id.h"
#include "quorvel/proto/signed_rules.h"

#include <algorithm>

namespace quorvel::mesh::detail {

inline bool is_signer_of(const proto::SignedHeader& header, const proto::EndpointId& device) {
  const auto& signers = header.header.signers;
  return std::find(signers.begin(), signers.end(), device) != signers.end();
}

} // namespace quorvel::mesh::detail
