#pragma once
// `hash_audit_record` and `audit_signing_message` (audit_record.h) from what a reader of many
// records has at hand already: the record's encoding, or its hash.

#include "quorvel/proto/audit_record.h"

#include "quorvel/base/bytes.h"

#include <array>
#include <cstdint>

namespace quorvel::proto {

// `hash_audit_record` of the record that `encoded` is the encoding of.
std::array<std::uint8_t, 32> hash_encoded_audit_record(base::ByteView encoded);

// `audit_signing_message` of the record whose `hash_audit_record` is `record_hash`.
std::array<std::uint8_t, AUDIT_SIGNING_MESSAGE_LEN>
audit_signing_message(const std::array<std::uint8_t, 32>& record_hash);

} // namespace quorvel::proto
