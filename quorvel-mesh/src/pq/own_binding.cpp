/*
 * Makes the binding that ties a device's id to its post-quantum key; the Ed25519 key and the
 * post-quantum pair that sign it both come from the device's one secret.
 */
#include "quorvel/mesh/pq/own_binding.h"

#include "quorvel/mesh/pq/pq_proof.h"
#include "quorvel/mesh/rules/rules_signing.h"

#include "quorvel/crypto/ed25519.h"

namespace quorvel::mesh {

proto::Binding make_own_binding(const DeviceKey& key) {
  const std::shared_ptr<const DevicePqKey> pq = derive_device_pq_key(key);
  auto ed = crypto::Ed25519SecretKey::from_bytes(key.secret().span());
  if (!ed) {
    // Unsigned, so that every check refuses it.
    proto::Binding binding;
    binding.device = key.id();
    binding.key.assign(pq->public_key().begin(), pq->public_key().end());
    return binding;
  }
  return sign_binding(*ed, pq->key_pair);
}

} // namespace quorvel::mesh
