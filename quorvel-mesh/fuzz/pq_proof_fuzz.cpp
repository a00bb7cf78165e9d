// Reads arbitrary bytes as what a peer sends on its proof stream after the length: a proof
// body, which must encode to bytes that read back as the same proof, and whose signature is
// checked over a fixed message; and as changes to a real device's signature of that message.
// Nothing but the device's own signature may verify.

#include "quorvel/mesh/node/device_key.h"
#include "quorvel/mesh/pq/pq_proof.h"

#include "quorvel/proto/codec.h"

#include "quorvel/crypto/ml_dsa.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

using namespace quorvel;

struct Fixture {
  mesh::PqProof genuine;
  base::Bytes message;
};

const Fixture& fixture() {
  static const Fixture made = [] {
    base::Bytes secret(mesh::DEVICE_KEY_BYTES, 0x5a);
    const mesh::DeviceKey key = *mesh::DeviceKey::from_secret(secret);
    const auto pq = mesh::derive_device_pq_key(key);
    Fixture fixture;
    fixture.message.assign(mesh::PQ_PROOF_PREFIX.begin(), mesh::PQ_PROOF_PREFIX.end());
    fixture.message.resize(mesh::PQ_PROOF_MESSAGE_BYTES, 0x42);
    auto signature =
        crypto::ml_dsa_65_sign_deterministic(pq->key_pair.secret_key.view(), fixture.message, {});
    fixture.genuine = {base::Bytes(pq->public_key().begin(), pq->public_key().end()),
                       base::Bytes(signature->begin(), signature->end())};
    return fixture;
  }();
  return made;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Fixture& fixed = fixture();
  const base::ByteView input(data, size);

  if (auto proof = proto::decode<mesh::PqProof>(input)) {
    // Counts may come in longer forms than the encoder writes, so the value is compared.
    auto again = proto::encode(*proof);
    auto reread = again ? proto::decode<mesh::PqProof>(*again) : proto::decode<mesh::PqProof>({});
    if (!reread || !(*reread == *proof)) {
      std::abort();
    }
    // The key made one signature of the message; any other that verifies is a forgery.
    if (mesh::pq_proof_signature_holds(*proof, fixed.message) && !(*proof == fixed.genuine)) {
      std::abort();
    }
  }

  // The genuine signature with the rest of the input mixed in from the offset its first two
  // bytes give: a signature that is nearly right.
  if (size >= 2) {
    mesh::PqProof forged = fixed.genuine;
    std::size_t at = ((std::size_t{data[0]} << 8) | data[1]) % forged.signature.size();
    for (std::size_t i = 2; i < size; ++i, at = (at + 1) % forged.signature.size()) {
      forged.signature[at] ^= data[i];
    }
    if (forged.signature != fixed.genuine.signature &&
        mesh::pq_proof_signature_holds(forged, fixed.message)) {
      std::abort();
    }
  }
  return 0;
}
