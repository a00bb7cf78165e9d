#pragma once
// The signature part of an audit record, as every program that writes audit records (the
// machines, and the control plane for its own) makes it and every reader checks it. Both
// signatures are over `audit_signing_message` of the record:
//
//     short  Ed25519 signature of the device key                                  64 bytes
//     full   that signature, the ML-DSA-65 signature (empty context) and the
//            device's ML-DSA-65 public key                           64 + 3309 + 1952 bytes
//
// A log carries the full form at its checkpoints.

#include "quorvel/mesh/rules/rules_document.h"
#include "quorvel/mesh/rules/rules_signing.h"

#include "quorvel/proto/audit_record.h"
#include "quorvel/proto/device.h"

#include "quorvel/crypto/ed25519.h"
#include "quorvel/crypto/ml_dsa.h"

#include "quorvel/base/error.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::mesh {

inline constexpr std::size_t AUDIT_CHECKPOINT_SIGNATURE_BYTES = crypto::ED25519_SIGNATURE_BYTES +
                                                                crypto::ML_DSA_65_SIGNATURE_BYTES +
                                                                crypto::ML_DSA_65_PUBLIC_KEY_BYTES;

enum class AuditSignatureForm { Short, Full };

// The signature part of `record` by `keys`. Fails only when the crypto library does.
base::Result<std::vector<std::uint8_t>> sign_activity_record(const SigningKeys& keys,
                                                             const proto::AuditRecord& record,
                                                             AuditSignatureForm form);

// Whether `signed_record.sig` is a valid short or full signature part by `device`. Any other
// length, and a device id that is not a valid Ed25519 key, give false. The carried ML-DSA-65
// key is not compared with anything here.
bool verify_activity_signature(const proto::EndpointId& device,
                               const proto::SignedRecord& signed_record);
// The same with the device's key read already, for checking many records of one device.
bool verify_activity_signature(const crypto::Ed25519PublicKey& device,
                               const proto::SignedRecord& signed_record);
// The same with the record's `proto::hash_audit_record` known already.
bool verify_activity_signature(const crypto::Ed25519PublicKey& device,
                               const std::array<std::uint8_t, 32>& record_hash, base::ByteView sig);

// The machines of a network's signed rules: their names and endpoint ids.
using RulesMachineIds = std::multimap<std::string, proto::EndpointId>;

// The machines of `document`, for `activity_entry_signed`.
RulesMachineIds rules_machine_ids(const std::vector<Member>& devices);

// Whether an entry's record is signed by the writer it names. The control plane's own records
// (no `source_id`) are signed under `control_id`. A machine's record is signed under its
// `source_id`; the control plane sends that id, so with signed rules (`machines` present) it
// must also be the id of a member that the entry's `source` names (a member at all when the
// entry names none): else a control plane could sign a record with a key of its own and put a
// machine's name on it.
bool activity_entry_signed(const proto::AuditEntry& entry, const proto::EndpointId& control_id,
                           const std::optional<RulesMachineIds>& machines);
// The rules' part of that: whether the signed rules, when there are any, name the entry's
// writer as it says.
bool writer_named_by_rules(const proto::AuditEntry& entry,
                           const std::optional<RulesMachineIds>& machines);

} // namespace quorvel::mesh
