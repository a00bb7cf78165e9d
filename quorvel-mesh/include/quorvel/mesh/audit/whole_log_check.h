#pragma once
// The end of a check of the whole log, once every page was read. Two findings cannot be settled
// record by record, because the control plane removes old activity: a log whose first record
// in view is not the first of its chain, and a log's newest record at the last check that was
// not met again. Both are explained by the control plane's note of removed activity when the
// note can be trusted; what stays unexplained is a problem. The newest record of every log is
// kept for the next check.
//
// The note names, per log, the last record it removed:
//
//     <sentence> [removed before <ms>; <head>; <head>...]     (each head as `proto::ChainHead`)
//
// and counts only when what it removed is at least 30 days older than both the note and the
// start of the check: a control plane removes only activity older than its retention, and a
// note that claims to have removed recent records is not believed.

#include "quorvel/mesh/audit/audit_check.h"

#include "quorvel/proto/audit_text.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::mesh {

inline constexpr std::uint64_t TRUSTED_CUT_AGE_MS = 2'592'000'000;
inline constexpr std::string_view AUDIT_HEAD_GONE =
    "was here at the last check and has been deleted or replaced since";

// The heads a removal note names, in its order; none when the text is not such a note, word for
// word (`proto::parse_removed_before_note`).
std::optional<std::vector<proto::ChainHead>> removed_note_cuts(std::string_view note);

struct WholeLogResult {
  // One per source, control plane first, then by endpoint id: its name and records.
  std::vector<std::pair<std::string, std::uint64_t>> sources;
  // Those found while reading, then unexplained chain starts, then heads gone.
  std::vector<AuditProblem> problems;
  std::uint64_t records = 0;
  // The next check's `expected_links`.
  std::map<AuditSourceId, ExpectedLink> heads;

  friend bool operator==(const WholeLogResult&, const WholeLogResult&) = default;
};

// Settles the chain starts and remembered heads of `check` against its removal note and gives
// the result. Never fails.
WholeLogResult finish_whole_log_check(AuditCheck check);

} // namespace quorvel::mesh
