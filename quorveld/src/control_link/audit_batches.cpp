/*
 * Sends the audit records that lie past a cursor up the open watch, batch after batch, until none
 * is left, a write fails or a stop comes.
 */
#include "quorvel/agent/control_link/audit_batches.h"

#include "quorvel/agent/audit/audit_shipping.h"

#include "quorvel/base/stop_request.h"

#include <utility>
#include <vector>

namespace quorvel::agent {

ShipCursor ship_cursor_of(std::uint64_t log, std::uint64_t next_seq) {
  // Turns the next record wanted into the last one held: 8 becomes 7, and 0 stays 0 instead of
  // wrapping round.
  return ShipCursor{log, next_seq == 0 ? 0 : next_seq - 1};
}

boost::asio::awaitable<base::Result<void>>
send_audit_batches(const LinkUpload& upload, const Audit& log, ShipCursor& cursor) {
  for (;;) {
    // A write begun after a stop would take no cancellation; the next batch goes with the next
    // watch.
    if (co_await base::stop_was_requested()) {
      co_return base::stop_requested_error();
    }
    std::vector<proto::SignedRecord> batch =
        ship_audit_records(log, cursor.log, cursor.seq, AUDIT_SHIP_RECORDS, AUDIT_SHIP_BYTES);
    if (batch.empty()) {
      co_return base::Result<void>{};
    }
    const ShipCursor last{batch.back().record.log, batch.back().record.seq};
    const proto::ControlWatchUpload frame{proto::ControlWatchUpload::Audit{std::move(batch)}};
    auto writing = upload(frame);
    base::Result<void> written = co_await std::move(writing);
    if (!written) {
      co_return std::move(written).context(SENDING_AUDIT_RECORDS);
    }
    // Moves only after a successful write, so a batch that failed still lies past the cursor.
    cursor = last;
  }
}

} // namespace quorvel::agent
