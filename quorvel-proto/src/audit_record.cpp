#include "quorvel/proto/audit_record.h"

#include "quorvel/crypto/blake3.h"

#include <algorithm>

namespace quorvel::proto {

std::array<std::uint8_t, 32> hash_audit_record(const AuditRecord& record) {
  auto bytes = encode(record);
  if (!bytes) {
    return crypto::blake3({});
  }
  return crypto::blake3(*bytes);
}

std::array<std::uint8_t, AUDIT_SIGNING_MESSAGE_LEN>
audit_signing_message(const AuditRecord& record) {
  std::array<std::uint8_t, AUDIT_SIGNING_MESSAGE_LEN> message{};
  std::copy(AUDIT_SIGNING_LABEL.begin(), AUDIT_SIGNING_LABEL.end(), message.begin());
  const auto hash = hash_audit_record(record);
  std::copy(hash.begin(), hash.end(), message.begin() + AUDIT_SIGNING_LABEL.size());
  return message;
}

} // namespace quorvel::proto
