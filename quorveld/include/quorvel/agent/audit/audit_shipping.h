#pragma once
// Choosing the audit records that the control plane lacks. The control-plane link knows how far
// the control plane's copy reaches (a log id and a `seq`) and asks for the next batch after it:
// from memory when the log's recent records reach back that far, else from `audit.log.1` and
// `audit.log`. A cursor of another log means the whole log is offered again from its start.

#include "quorvel/agent/audit/audit_log.h"

#include "quorvel/proto/audit_record.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string_view>
#include <vector>

namespace quorvel::agent {

// A record whose line is longer stays in the local log only.
inline constexpr std::uint64_t AUDIT_SHIP_LINE_LIMIT = 262144;
// What the control-plane link asks for at a time.
inline constexpr std::size_t AUDIT_SHIP_RECORDS = 256;
inline constexpr std::uint64_t AUDIT_SHIP_BYTES = 1024 * 1024;

inline constexpr std::string_view AUDIT_RECORD_TOO_LARGE =
    "audit record is too large to ship; it stays in the local log";
inline constexpr std::string_view READING_ROTATED_AUDIT_LOG = "reading the rotated audit log: {}";
inline constexpr std::string_view READING_AUDIT_LOG = "reading the audit log: {}";

// The batch after `after_seq` from `candidates` in order: records with a higher `seq`, at most
// `most_records`, and beyond the first at most `most_bytes` of line lengths; a line over
// AUDIT_SHIP_LINE_LIMIT is passed over with a warning.
std::vector<proto::SignedRecord>
select_shippable_records(const std::deque<RecentRecord>& candidates, std::uint64_t after_seq,
                         std::size_t most_records, std::uint64_t most_bytes);

// The next batch after the cursor (`cursor_log`, `cursor_seq`); empty when there is nothing
// to ship. Never fails: what cannot be read is logged and left out, and an empty batch from
// the files falls back to memory. Reads the files without holding the log's lock.
std::vector<proto::SignedRecord> ship_audit_records(const Audit& log, std::uint64_t cursor_log,
                                                    std::uint64_t cursor_seq,
                                                    std::size_t most_records,
                                                    std::uint64_t most_bytes);

} // namespace quorvel::agent
