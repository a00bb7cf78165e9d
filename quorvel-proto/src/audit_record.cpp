/*
 * Hashes audit records and builds the message that is signed for them. A record is encoded, the
 * encoding is hashed with BLAKE3, and the signing message is a fixed label followed by that hash.
 * The record overload goes through the hash overload, so a caller holding only the hash gets the
 * same message.
 */
#include "quorvel/proto/audit_record.h"
#include "quorvel/proto/audit_record_hash.h"

#include "quorvel/crypto/blake3.h"

#include <algorithm>

namespace quorvel::proto {

std::array<std::uint8_t, 32> hash_audit_record(const AuditRecord& record) {
  auto bytes = encode(record);
  if (!bytes) {
    return hash_encoded_audit_record({});
  }
  return hash_encoded_audit_record(*bytes);
}

std::array<std::uint8_t, 32> hash_encoded_audit_record(base::ByteView encoded) {
  return crypto::blake3(encoded);
}

std::array<std::uint8_t, AUDIT_SIGNING_MESSAGE_LEN>
audit_signing_message(const AuditRecord& record) {
  return audit_signing_message(hash_audit_record(record));
}

std::array<std::uint8_t, AUDIT_SIGNING_MESSAGE_LEN>
audit_signing_message(const std::array<std::uint8_t, 32>& record_hash) {
  std::array<std::uint8_t, AUDIT_SIGNING_MESSAGE_LEN> message{};
  std::copy(AUDIT_SIGNING_LABEL.begin(), AUDIT_SIGNING_LABEL.end(), message.begin());
  // The hash starts right after the label, so AUDIT_SIGNING_MESSAGE_LEN must cover the label's
  // size plus 32 bytes.
  std::copy(record_hash.begin(), record_hash.end(), message.begin() + AUDIT_SIGNING_LABEL.size());
  return message;
}

template base::Result<void> encode_value(Writer&, const AuditEvent&);
template base::Result<void> decode_value(Reader&, AuditEvent&);
template base::Result<void> encode_value(Writer&, const AuditRecord&);
template base::Result<void> decode_value(Reader&, AuditRecord&);
template base::Result<void> encode_value(Writer&, const Outcome&);
template base::Result<void> decode_value(Reader&, Outcome&);

} // namespace quorvel::proto
