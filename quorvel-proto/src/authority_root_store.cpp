/*
 * Tells whether certificates are in a given root store, matching by thumbprint after
 * check_network_authority has accepted the wanted one.
 */
#include "quorvel/proto/authority_root_store.h"

#include "quorvel/proto/https_authority.h"

#include "quorvel/crypto/certificate.h"

#include <algorithm>

namespace quorvel::proto {

bool authority_in_root_store(base::ByteView der, std::span<const base::Bytes> store) {
  if (!check_network_authority(der)) {
    return false;
  }
  auto wanted = crypto::certificate_thumbprint(der);
  if (!wanted) {
    return false;
  }
  // A store entry whose thumbprint cannot be computed is passed over, so it does not end the
  // search.
  return std::any_of(store.begin(), store.end(), [&](const base::Bytes& cert) {
    auto thumbprint = crypto::certificate_thumbprint(cert);
    return thumbprint && *thumbprint == *wanted;
  });
}

// An empty certs list gives true, whatever the store holds.
bool all_authorities_in_root_store(std::span<const base::Bytes> certs,
                                   std::span<const base::Bytes> store) {
  return std::all_of(certs.begin(), certs.end(),
                     [&](const base::Bytes& cert) { return authority_in_root_store(cert, store); });
}

} // namespace quorvel::proto
