/*
 * Makes and checks the signatures on rules and device keys. A header is signed with Ed25519, and a
 * seal adds an ML-DSA-65 signature over that header and its signers. A binding joins a device's
 * two keys: each key signs one shared message, which verify_binding rebuilds from the binding's
 * own fields. A signature that cannot be made stays empty and raises no error, so callers have to
 * look at the field.
 */
#include "quorvel/mesh/rules/rules_signing.h"

#include "quorvel/mesh/rules/rules_hashes.h"

namespace quorvel::mesh {

EndpointId SigningKeys::id() const {
  return EndpointId(ed.public_key());
}

Bytes32 SigningKeys::pq_digest() const {
  return pq_key_digest(pq.public_key);
}

proto::SignedHeader sign_rules_header(const crypto::Ed25519SecretKey& key,
                                      const proto::Header& header) {
  proto::SignedHeader signed_header{header, EndpointId(key.public_key()), {}};
  if (auto sig = key.sign(header_signing_message(header))) {
    signed_header.sig.assign(sig->begin(), sig->end());
  }
  return signed_header;
}

proto::Binding sign_binding(const crypto::Ed25519SecretKey& ed, const crypto::MlDsa65KeyPair& pq) {
  proto::Binding binding;
  binding.device = EndpointId(ed.public_key());
  binding.key.assign(pq.public_key.begin(), pq.public_key.end());
  // Both signatures cover these same bytes, so verify_binding has to build the message in exactly
  // this way.
  const base::Bytes message = binding_message(binding.device, binding.key);
  if (auto signature = ed.sign(message)) {
    binding.ed.assign(signature->begin(), signature->end());
  }
  if (auto signature = crypto::ml_dsa_65_sign(pq.signing, message, {})) {
    binding.pq.assign(signature->begin(), signature->end());
  }
  return binding;
}

// The signature covers the header and the signers, not the Ed25519 signature that SignedHeader
// carries.
proto::Seal seal_rules_header(const crypto::MlDsa65KeyPair& keys, const proto::SignedHeader& header,
                              const proto::Signers& signers) {
  proto::Seal seal{header.header.number,
                   base::Bytes(keys.public_key.begin(), keys.public_key.end()),
                   signers,
                   {}};
  // The prefix of the seal message says what is signed, so the context stays empty.
  if (auto sig = crypto::ml_dsa_65_sign(keys.signing, seal_message(header.header, signers), {})) {
    seal.sig.assign(sig->begin(), sig->end());
  }
  return seal;
}

bool verify_binding(const proto::Binding& binding) {
  // A binding whose signing failed holds an empty signature and is turned down here.
  if (binding.ed.size() != crypto::ED25519_SIGNATURE_BYTES ||
      binding.key.size() != crypto::ML_DSA_65_PUBLIC_KEY_BYTES ||
      binding.pq.size() != crypto::ML_DSA_65_SIGNATURE_BYTES) {
    return false;
  }
  const base::Bytes message = binding_message(binding.device, binding.key);
  // Id bytes that make no valid key leave device empty, and && then stops before verify is called
  // on it.
  auto device = crypto::Ed25519PublicKey::from_bytes(binding.device.bytes());
  return device && device->verify(message, binding.ed) &&
         crypto::ml_dsa_65_verify(binding.key, message, {}, binding.pq);
}

} // namespace quorvel::mesh
