/*
 * Builds the digests that identify the network's records and the messages that its signatures
 * cover. Each digest is derived under a context constant and each message opens with a prefix
 * constant, which ties the result to one purpose. Signer and checker must arrive at the same
 * bytes, so the order of the append calls is part of the format.
 */
#include "quorvel/mesh/rules/rules_hashes.h"

#include "quorvel/mesh/rules/check_code.h"

#include "quorvel/crypto/blake3.h"
#include "quorvel/proto/codec.h"

#include <cassert>

namespace quorvel::mesh {
namespace {

// These records hold no text, so encoding them cannot fail.
template <class T> void append(const T& value, base::Bytes& out) {
  [[maybe_unused]] const auto encoded = proto::encode_into(value, out);
  assert(encoded && "records without text always encode");
}

void append_text(std::string_view text, base::Bytes& out) {
  const base::ByteView bytes = base::as_bytes(text);
  out.insert(out.end(), bytes.begin(), bytes.end());
}

template <std::size_t N>
void append_raw(const std::array<std::uint8_t, N>& bytes, base::Bytes& out) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

} // namespace

Bytes32 hash_rules_header(const proto::Header& header) {
  base::Bytes encoded;
  append(header, encoded);
  return crypto::blake3_derive_key(HEADER_CONTEXT, encoded);
}

Bytes32 document_digest(base::ByteView bytes) {
  return crypto::blake3_derive_key(DOCUMENT_CONTEXT, bytes);
}

Bytes32 directory_digest(base::ByteView bytes) {
  return crypto::blake3_derive_key(DIRECTORY_CONTEXT, bytes);
}

Bytes32 pq_key_digest(base::ByteView public_key) {
  return crypto::blake3_derive_key(PQ_KEY_DIGEST_CONTEXT, public_key);
}

bool pq_key_differs(base::ByteView public_key, const Bytes32& digest) {
  return pq_key_digest(public_key) != digest;
}

// Covers the signers and the recovery part of the header and nothing else, so headers that differ
// elsewhere give the same fingerprint.
Bytes32 signers_fingerprint(const proto::Header& header) {
  base::Bytes material;
  append(header.signers, material);
  append(header.recovery, material);
  return crypto::blake3_derive_key(SIGNERS_CONTEXT, material);
}

std::string hash_signers(const proto::Header& header) {
  return format_check_code(signers_fingerprint(header));
}

// The message holds the header's 32-byte hash, not the encoded header, so its length does not
// depend on the header.
base::Bytes header_signing_message(const proto::Header& header) {
  base::Bytes message;
  append_text(HEADER_PREFIX, message);
  append_raw(hash_rules_header(header), message);
  return message;
}

// `signers` is passed in and need not equal header.signers, which the hash already covers.
base::Bytes seal_message(const proto::Header& header, const proto::Signers& signers) {
  base::Bytes message;
  append_text(SEAL_PREFIX, message);
  append_raw(hash_rules_header(header), message);
  append(signers, message);
  return message;
}

// The device's bytes have a fixed length, so the key, whose length may vary, can follow at the end
// without a length of its own.
base::Bytes binding_message(const proto::EndpointId& device, base::ByteView public_key) {
  base::Bytes message;
  append_text(BINDING_PREFIX, message);
  append_raw(device.bytes(), message);
  message.insert(message.end(), public_key.begin(), public_key.end());
  return message;
}

// The pass's own signature is left out, since this is the message it signs. Including the network
// ties the pass to that one network.
base::Bytes pass_message(const proto::Pass& pass, const Bytes32& network) {
  base::Bytes message;
  append_text(PASS_PREFIX, message);
  append_raw(network, message);
  append_raw(pass.key, message);
  append_raw(pass.by.bytes(), message);
  append(pass.number, message);
  append(pass.until_ms, message);
  return message;
}

base::Bytes claim_message(const Bytes32& network, const proto::EndpointId& device,
                          proto::Place place, const proto::ClaimProof& proof) {
  base::Bytes message;
  append_text(CLAIM_PREFIX, message);
  // This is the position of the proof's type in the variant, so reordering the alternatives would
  // change the messages and earlier signatures would stop matching.
  message.push_back(static_cast<std::uint8_t>(proof.value.index()));
  append_raw(network, message);
  append_raw(device.bytes(), message);
  message.push_back(static_cast<std::uint8_t>(place));
  if (const auto* ticket = std::get_if<proto::ClaimProof::Ticket>(&proof.value)) {
    append_raw(ticket->key, message);
  } else if (const auto* pass = std::get_if<proto::ClaimProof::Pass>(&proof.value)) {
    append(pass_message(pass->pass, network), message);
  } else {
    const auto& vouch = std::get<proto::ClaimProof::Vouch>(proof.value);
    append_raw(vouch.by.bytes(), message);
    append(vouch.number, message);
    append(vouch.time_ms, message);
  }
  return message;
}

base::Bytes recovery_message(const proto::EndpointId& device) {
  base::Bytes message;
  append_text(RECOVERY_PREFIX, message);
  append_raw(device.bytes(), message);
  return message;
}

} // namespace quorvel::mesh
