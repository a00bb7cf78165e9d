#pragma once
// The check of the whole log: every record of the network, read from the first in ascending
// pages of 1000, through the record check, then finished against the control plane's note of
// removed activity. Two counters tell the page how far it got.

#include "quorvel/mesh/audit/reads/activity_reads.h"
#include "quorvel/mesh/audit/whole_log_check.h"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

namespace quorvel::mesh {

// The check yields to the runtime after this many records.
inline constexpr std::size_t LOG_CHECK_RECORDS_PER_YIELD = 16;

// Written by the check, read by the page while it draws.
struct LogCheckProgress {
  std::atomic<std::uint64_t> records_checked = 0;
  // The id of the last record of the last page read.
  std::atomic<std::uint64_t> last_id_read = 0;
};

// The note at the end of a control-plane action, when it carries readable chain heads.
std::optional<RemovedActivityNote> read_removed_note_heads(std::string_view action);

// Reads and checks every record with `check` (its given fields set by the caller), then
// finishes it. `repaint` is called after each page that had records.
boost::asio::awaitable<base::Result<WholeLogResult>>
run_whole_log_check(AuditPageFetch fetch, AuditCheck check,
                    std::shared_ptr<LogCheckProgress> progress, std::function<void()> repaint);

} // namespace quorvel::mesh
