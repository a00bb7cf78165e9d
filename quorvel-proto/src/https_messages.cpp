#include "quorvel/proto/https_messages.h"

#include "quorvel/crypto/ed25519.h"

namespace quorvel::proto {

base::Result<base::Bytes> ask_signing_bytes(const Ask& ask) {
  base::Bytes out(HTTPS_ASK_LABEL.begin(), HTTPS_ASK_LABEL.end());
  out.push_back(0);
  if (auto encoded = encode_into(ask, out); !encoded) {
    return std::move(encoded.error()).context("encoding the ask for its signature");
  }
  return out;
}

bool verify_signed_ask(const SignedAsk& signed_ask) {
  // The length is checked here rather than left to the verifier, so that no other form of
  // a signature is ever accepted whatever the library does with it.
  if (signed_ask.signature.size() != crypto::ED25519_SIGNATURE_BYTES) {
    return false;
  }
  auto key = crypto::Ed25519PublicKey::from_bytes(signed_ask.ask.machine.bytes());
  if (!key) {
    return false;
  }
  auto message = ask_signing_bytes(signed_ask.ask);
  if (!message) {
    return false;
  }
  return key->verify(*message, signed_ask.signature).has_value();
}

} // namespace quorvel::proto
