#pragma once
// Sending the machine's audit records that the control plane lacks over the control link.
//
// The control plane's `AuditCursor` tells how far its copy reaches; from then on the link sends
// the records after it, in order, at most AUDIT_SHIP_RECORDS and AUDIT_SHIP_BYTES a batch, one
// `Audit` upload each. Nothing is acknowledged: a failed write loses the watch, and the next
// watch's cursor says where to go on.

#include "quorvel/agent/audit/audit_log.h"

#include "quorvel/proto/control_watch.h"

#include "quorvel/base/error.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <string_view>

namespace quorvel::agent {

inline constexpr std::string_view SENDING_AUDIT_RECORDS = "sending audit records";

// The last record that the control plane holds: its log and sequence number.
struct ShipCursor {
  std::uint64_t log = 0;
  std::uint64_t seq = 0;

  friend bool operator==(const ShipCursor&, const ShipCursor&) = default;
};

// The cursor for an `AuditCursor` event: its log, and the sequence number before the next one
// it expects (0 when it expects 0).
ShipCursor ship_cursor_of(std::uint64_t log, std::uint64_t next_seq);

// Writes one upload frame on the link's send half, one writer at a time.
using LinkUpload =
    std::function<boost::asio::awaitable<base::Result<void>>(const proto::ControlWatchUpload&)>;

// Sends every record after `cursor`, batch by batch, moving `cursor` to each batch's last
// record once it was written. Succeeds when nothing is left; fails with the write's failure in
// context SENDING_AUDIT_RECORDS, the cursor left at the last batch written; a stop found before
// a batch ends it with the stop (kind Cancelled). `log`, `upload` and `cursor` must outlive the
// call.
boost::asio::awaitable<base::Result<void>> send_audit_batches(const LinkUpload& upload,
                                                              const Audit& log, ShipCursor& cursor);

} // namespace quorvel::agent
