#pragma once
// The store's side of the connection map: the newest half that each device reported of each
// of its connections, and a short log of the moments at which a connection changed its way.
//
//     connection_halves  one row per (sender, connection, other end); `other` is the other
//                        device's id, or empty for the control plane itself
//     connection_log     one row per change of way (direct or relayed, through another VPN or
//                        not) of a pair: two device ids with the lower first, or a device and
//                        the empty blob for the control plane
//
// A half row is Open (closed 0, unknown_ms NULL), Closed (closed 1), or Unknown (closed 0,
// unknown_ms set: the watch stream that brought it ended, or the control plane restarted);
// the next report of the half makes it Open again. An Open half not received for
// STALE_HALF_MS reads as unknown since then. Both tables are bounded after every write, lose
// rows older than MAP_KEPT_MS to the hourly prune, and are emptied while a network's reports
// are off (the log alone while its log is off). Connection ids are kept bit for bit in the
// signed INTEGER column, so ids of 2^63 and above are stored as negative numbers.
//
// Every operation expects its caller to hold the store's lock for the whole call.

#include "quorvel/control/store/store.h"
#include "quorvel/control/store/store_error.h"

#include "quorvel/proto/connection_half.h"
#include "quorvel/proto/connection_map.h"
#include "quorvel/proto/device.h"

#include "quorvel/base/bytes.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace quorvel::control {

inline constexpr std::int64_t HALVES_PER_SENDER = 500;
inline constexpr std::int64_t HALVES_PER_NETWORK = 5000;
inline constexpr std::int64_t LOG_ENTRIES_PER_NETWORK = 10000;
inline constexpr std::int64_t LOG_ENTRIES_PER_PAIR = 50;
// An Open half not received for longer than this reads as unknown.
inline constexpr std::uint64_t STALE_HALF_MS = 1'500'000;
// Halves not received, and log entries not written, for longer than this are pruned.
inline constexpr std::uint64_t MAP_KEPT_MS = 604'800'000;
// The relay text of a stored half is cut to this many bytes.
inline constexpr std::size_t MAX_HALF_RELAY_BYTES = 256;

// The `Invalid` text of a half that does not encode; the encoder's failure is its cause.
inline constexpr std::string_view HALF_NOT_WRITTEN = "a half cannot be written";

// A stored half with its row's `since_ms` and `closed`.
struct StoredHalf {
  proto::Half half;
  std::int64_t since_ms = 0;
  bool closed = false;

  friend bool operator==(const StoredHalf&, const StoredHalf&) = default;
};

// A copy of `half` whose relay text has no control characters and at most
// MAX_HALF_RELAY_BYTES bytes, cut between characters.
proto::Half truncate_half_way_text(proto::Half half);

// Whether two halves take the same way: the same `way` variant (for `Relayed` the same relay
// text) and the same VPN flag. State, round-trip time and traffic do not count.
bool same_way_and_vpn(const proto::Half& a, const proto::Half& b);

// Keeps `sender`'s report of `half` (cleaned by `truncate_half_way_text`) as of `now_ms`, adds
// a log entry when an open connection changed from one known way to another, and trims the
// tables, in one transaction. False, with nothing written, when the sender or the other end is
// not a device of the network, the other end is the sender or unknown, or the network's reports
// are off (its halves and log are then removed). Fails with `Db`, or `Invalid`
// HALF_NOT_WRITTEN with the encoder's failure beneath; then nothing of the report is kept.
base::Result<bool> put_connection_halves(Store& store, std::string_view network,
                                         const proto::EndpointId& sender, std::uint64_t stream,
                                         const proto::Half& half, std::uint64_t now_ms);

// The network's connections, each with the halves its two ends reported: open connections
// first, then by the newest half received, newest first, then by connection id. Halves that do
// not decode are left out. Fails with `Db`.
base::Result<std::vector<proto::MapConnection>>
list_connection_halves(Store& store, std::string_view network, std::uint64_t now_ms);

// The network's log, newest first; entries whose ways do not decode are left out. Fails with
// `Db`.
base::Result<std::vector<proto::MapChange>> list_connection_log(Store& store,
                                                                std::string_view network);

// Removes what the network's reports setting no longer allows: its halves and log when
// reports are off, its log when only the log is off. Fails with `Db`, or the failure of
// `get_reports_setting`.
base::Result<void> apply_reports_setting(Store& store, std::string_view network);

// The end of one of `sender`'s watch streams: its open halves about the control plane that
// came on the stream are closed as of `now_ms`, and its other open halves from the stream
// become unknown since then. Returns how many became unknown. Fails with `Db`, or `Invalid`
// HALF_NOT_WRITTEN; then nothing is changed.
base::Result<std::uint64_t> mark_stream_halves_unknown(Store& store,
                                                       const proto::EndpointId& sender,
                                                       std::uint64_t stream, std::uint64_t now_ms);

// The start of the control plane, before any device is served: no connection to it survived,
// so every open half about it is closed (its `received_ms` kept), and every other open half
// becomes unknown since `now_ms`. Fails as `mark_stream_halves_unknown`.
base::Result<void> mark_halves_unknown_at_start(Store& store, std::uint64_t now_ms);

// Removes halves not received and log entries not written for more than MAP_KEPT_MS, then
// applies the reports setting of every network that still has either. Returns the number
// removed for age. The first failure ends it; what was removed before stays removed.
base::Result<std::uint64_t> prune_connection_map(Store& store, std::uint64_t now_ms);

// The half that `sender` reported of `connection` with the other end `other` (a device id, or
// empty for the control plane); none without one, or when it does not decode. Fails with `Db`.
base::Result<std::optional<StoredHalf>> read_stored_half(Store& store,
                                                         const proto::EndpointId& sender,
                                                         proto::ConnectionId connection,
                                                         base::ByteView other);

} // namespace quorvel::control
