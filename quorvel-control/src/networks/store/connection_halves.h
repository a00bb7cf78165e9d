#pragma once
// The steps of the connection map's store operations, on the store's connection: pairs,
// reading and rewriting stored halves, the trims that bound the tables, and log entries.

#include "store/sqlite_connection.h"

#include "quorvel/control/networks/store/connection_map.h"
#include "quorvel/control/store/store_error.h"

#include "quorvel/proto/connection_half.h"
#include "quorvel/proto/device.h"

#include "quorvel/base/bytes.h"

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>

namespace quorvel::control::detail {

// How much the tables keep; the store always uses the defaults.
struct ConnectionMapLimits {
  std::int64_t halves_per_sender = HALVES_PER_SENDER;
  std::int64_t halves_per_network = HALVES_PER_NETWORK;
  std::int64_t log_per_network = LOG_ENTRIES_PER_NETWORK;
};

// The pair of a half as the map has it: (sender, empty) for a half about the control plane,
// else the two ids with the lower (compared as unsigned bytes) first.
std::pair<base::Bytes, base::Bytes> connection_pair(base::ByteView sender, base::ByteView other);

// Whether the connection went through another VPN: for a `Relayed` way where internet traffic
// leaves, for any other way where the way's path leaves.
bool vpn_flag(const proto::Half& half);

// A connection id as its INTEGER column holds it: the same 64 bits.
std::int64_t stored_connection_id(proto::ConnectionId connection);
proto::ConnectionId connection_id_of(std::int64_t stored);

// `half` in the compact encoding; `Invalid` HALF_NOT_WRITTEN with the encoder's failure beneath.
base::Result<base::Bytes> encode_connection_half(const proto::Half& half);

// The stored half of (sender, connection, other), as `read_stored_half`.
base::Result<std::optional<StoredHalf>> read_stored_half(SqliteConnection& conn,
                                                         base::ByteView sender,
                                                         proto::ConnectionId connection,
                                                         base::ByteView other);

// The halves a trim counts and picks from: those a sender reported, or those of a network.
struct HalvesOfSender {
  base::ByteView sender;
};
struct HalvesOfNetwork {
  std::string_view network;
};
using HalfScope = std::variant<HalvesOfSender, HalvesOfNetwork>;

// When the scope holds more than `limit` halves, removes connections until it does not:
// closed ones first, then unknown or stale ones, then the oldest received; each with the other
// end's half of the same connection, so more than the excess may go.
base::Result<void> trim_connection_halves(SqliteConnection& conn, const HalfScope& scope,
                                          std::int64_t limit, std::uint64_t now_ms);

// One watch stream of a device.
struct WatchStream {
  proto::EndpointId sender;
  std::uint64_t stream = 0;
};

// Closes the open halves about the control plane itself of `stream`, or of every stream: the
// stored half says `Closed`, `closed` is 1, `unknown_ms` NULL, and `received_ms` becomes
// `received_ms` when one is given. Halves that do not decode stay as they are. The first
// encoding or database failure ends it.
base::Result<void> close_matching_halves(SqliteConnection& conn,
                                         const std::optional<WatchStream>& stream,
                                         std::optional<std::uint64_t> received_ms);

// Writes the log entry of `sender`'s half of a connection that changed from `before` to
// `after`, then keeps the newest LOG_ENTRIES_PER_PAIR entries of its pair and the newest
// `limits.log_per_network` of the network.
base::Result<void> write_connection_log_entry(SqliteConnection& conn, std::string_view network,
                                              base::ByteView sender, base::ByteView other,
                                              const proto::Half& before, const proto::Half& after,
                                              std::uint64_t now_ms,
                                              const ConnectionMapLimits& limits);

// `put_connection_halves` with other limits.
base::Result<bool> put_connection_halves(Store& store, std::string_view network,
                                         const proto::EndpointId& sender, std::uint64_t stream,
                                         const proto::Half& half, std::uint64_t now_ms,
                                         const ConnectionMapLimits& limits);

} // namespace quorvel::control::detail
