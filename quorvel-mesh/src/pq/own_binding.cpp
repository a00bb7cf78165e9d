#include "quorvel/mesh/pq/own_binding.h"

#include "quorvel/mesh/pq_proof.h"
#include "quorvel/mesh/rules_hashes.h"

#include "quorvel/crypto/ed25519.h"
#include "quorvel/crypto/ml_dsa.h"

#include "quorvel/base/bytes.h"

namespace quorvel::mesh {

proto::Binding make_own_binding(const DeviceKey& key) {
  const std::shared_ptr<const DevicePqKey> pq = derive_device_pq_key(key);
  proto::Binding binding;
  binding.device = key.id();
  binding.key.assign(pq->public_key().begin(), pq->public_key().end());
  const base::Bytes message = binding_message(binding.device, binding.key);
  if (auto ed = crypto::Ed25519SecretKey::from_bytes(key.secret().span())) {
    if (auto signature = ed->sign(message)) {
      binding.ed.assign(signature->begin(), signature->end());
    }
  }
  if (auto signature = crypto::ml_dsa_65_sign(pq->key_pair.secret_key.view(), message, {})) {
    binding.pq.assign(signature->begin(), signature->end());
  }
  return binding;
}

} // namespace quorvel::mesh
