#pragma once
// Signing the versions of a network's signed rules, and checking the binding of a device's two
// keys: the counterparts of the checks in rules_chain.h.
//
// An admin's device (or whoever holds the recovery code) signs each version's header with its
// Ed25519 key and, once the network is post-quantum, seals it with its ML-DSA-65 key. A device
// proves which ML-DSA-65 key is its own by a binding, signed with both keys.

#include "quorvel/crypto/ed25519.h"
#include "quorvel/crypto/ml_dsa.h"
#include "quorvel/proto/signed_rules.h"

namespace quorvel::mesh {

using proto::Bytes32;
using proto::EndpointId;

// The two keys a device signs the rules with: its Ed25519 key (or the recovery key) and the
// ML-DSA-65 pair that belongs to it.
struct SigningKeys {
  crypto::Ed25519SecretKey ed;
  crypto::MlDsa65KeyPair pq;

  EndpointId id() const;
  // The key digest of `pq`'s public key.
  Bytes32 pq_digest() const;
};

// `header` signed by `key`: `by` is its public key, `sig` the signature over the header's
// signing message. `sig` is empty when OpenSSL fails, and every device then refuses the version
// as wrongly signed.
proto::SignedHeader sign_rules_header(const crypto::Ed25519SecretKey& key,
                                      const proto::Header& header);

// The seal of `header` over `signers` by `keys`, with a copy of the public key. `sig` is empty
// when signing fails, and every device then refuses the version's seal.
proto::Seal seal_rules_header(const crypto::MlDsa65KeyPair& keys, const proto::SignedHeader& header,
                              const proto::Signers& signers);

// The binding of the device whose Ed25519 key is `ed` to the ML-DSA-65 pair `pq`: the device's
// endpoint id, the public key, and both signatures over the binding message (ML-DSA-65 with an
// empty context). A signature that cannot be made is left empty, and the binding is then
// refused wherever it is checked.
proto::Binding sign_binding(const crypto::Ed25519SecretKey& ed, const crypto::MlDsa65KeyPair& pq);

// Whether both signatures of `binding` hold over its binding message: the Ed25519 one by its
// device, the ML-DSA-65 one by its key. Keys and signatures of the wrong length fail.
bool verify_binding(const proto::Binding& binding);

} // namespace quorvel::mesh
