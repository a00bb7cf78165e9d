/*
 * Signs audit records, verifies their signatures and checks that the rules name the writer. A
 * signature has two forms, told apart by length alone: a bare Ed25519 signature, or the checkpoint
 * form that adds an ML-DSA-65 signature and its public key. The signing and verifying functions
 * must agree on that layout, and in the long form both algorithms sign the same message.
 */
#include "quorvel/mesh/audit/audit_signature.h"

#include "quorvel/proto/audit_record_hash.h"

#include <algorithm>

namespace quorvel::mesh {

using crypto::ED25519_SIGNATURE_BYTES;
using crypto::ML_DSA_65_SIGNATURE_BYTES;

base::Result<std::vector<std::uint8_t>> sign_activity_record(const SigningKeys& keys,
                                                             const proto::AuditRecord& record,
                                                             AuditSignatureForm form) {
  const auto message = proto::audit_signing_message(record);
  auto ed = keys.ed.sign(message);
  if (!ed) {
    return std::unexpected(std::move(ed.error()));
  }
  std::vector<std::uint8_t> sig(ed->begin(), ed->end());
  if (form == AuditSignatureForm::Short) {
    return sig;
  }
  auto pq = crypto::ml_dsa_65_sign(keys.pq.signing, message, {});
  if (!pq) {
    return std::unexpected(std::move(pq.error()));
  }
  sig.reserve(AUDIT_CHECKPOINT_SIGNATURE_BYTES);
  sig.insert(sig.end(), pq->begin(), pq->end());
  // The public key goes last, where checkpoint_pq_key and the verifier expect it.
  sig.insert(sig.end(), keys.pq.public_key.begin(), keys.pq.public_key.end());
  return sig;
}

bool verify_activity_signature(const proto::EndpointId& device,
                               const proto::SignedRecord& signed_record) {
  const auto public_key = crypto::Ed25519PublicKey::from_bytes(device.bytes());
  return public_key && verify_activity_signature(*public_key, signed_record);
}

bool verify_activity_signature(const crypto::Ed25519PublicKey& device,
                               const proto::SignedRecord& signed_record) {
  return verify_activity_signature(device, proto::hash_audit_record(signed_record.record),
                                   signed_record.sig);
}

bool verify_activity_signature(const crypto::Ed25519PublicKey& device,
                               const std::array<std::uint8_t, 32>& record_hash,
                               base::ByteView sig) {
  // Only the two exact lengths pass, and the slicing below relies on that.
  if (sig.size() != ED25519_SIGNATURE_BYTES && sig.size() != AUDIT_CHECKPOINT_SIGNATURE_BYTES) {
    return false;
  }
  const auto message = proto::audit_signing_message(record_hash);
  if (!device.verify(message, sig.first(ED25519_SIGNATURE_BYTES))) {
    return false;
  }
  if (sig.size() == ED25519_SIGNATURE_BYTES) {
    return true;
  }
  const base::ByteView pq_sig = sig.subspan(ED25519_SIGNATURE_BYTES, ML_DSA_65_SIGNATURE_BYTES);
  const base::ByteView pq_key = sig.subspan(ED25519_SIGNATURE_BYTES + ML_DSA_65_SIGNATURE_BYTES);
  // The key used here is the one carried in the signature, so success shows that its holder signed
  // the message, not that it belongs to the device. pq_key_problem in the audit check makes that
  // comparison.
  return crypto::ml_dsa_65_verify(pq_key, message, {}, pq_sig);
}

RulesMachineIds rules_machine_ids(const std::vector<Member>& devices) {
  RulesMachineIds ids;
  for (const Member& member : devices) {
    ids.emplace(member.name, member.id);
  }
  return ids;
}

bool writer_named_by_rules(const proto::AuditEntry& entry,
                           const std::optional<RulesMachineIds>& machines) {
  // Entries of the control chain have no machine to look up, and without a machine list there is
  // nothing to compare with, so both pass.
  if (!entry.source_id || !machines) {
    return true;
  }
  const auto named = [&](const auto& pair) {
    return pair.second == *entry.source_id;
  };
  // A nameless entry needs only its id somewhere in the rules; a named one needs the id under that
  // very name. If the rules list id A as "lab", an entry from A named "attic" is refused, while
  // the same entry without a name passes.
  if (!entry.source) {
    return std::ranges::any_of(*machines, named);
  }
  const auto [first, last] = machines->equal_range(*entry.source);
  return std::any_of(first, last, named);
}

bool activity_entry_signed(const proto::AuditEntry& entry, const proto::EndpointId& control_id,
                           const std::optional<RulesMachineIds>& machines) {
  if (!writer_named_by_rules(entry, machines)) {
    return false;
  }
  return verify_activity_signature(entry.source_id ? *entry.source_id : control_id,
                                   entry.signed_record);
}

} // namespace quorvel::mesh
