#pragma once
// Whether this computer's machine-wide root store already trusts the network's authorities.
//
// An authority is held exactly when a certificate with its SHA-1 thumbprint is among the
// store's certificates; a certificate that fails `check_network_authority` (without a domain
// list) is never held. The store's certificates come from `sys::RootStore`, read off the
// event loop (`read_certificates`); a store that is missing or unreadable holds nothing.

#include "quorvel/base/bytes.h"

#include <span>

namespace quorvel::proto {

// Whether `der` is a network authority and `store` holds it. Pure.
bool authority_in_root_store(base::ByteView der, std::span<const base::Bytes> store);

// Whether every certificate of `certs` is held, stopping at the first that is not; true for
// none. Pure.
bool all_authorities_in_root_store(std::span<const base::Bytes> certs,
                                   std::span<const base::Bytes> store);

} // namespace quorvel::proto
