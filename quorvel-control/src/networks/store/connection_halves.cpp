/*
 * Runs the SQL steps behind the connection map: it reads and rewrites rows of connection_halves,
 * deletes rows beyond a limit and appends to connection_log. Halves and ways are stored as encoded
 * bytes, while what the statements filter or sort on, such as `closed` and `received_ms`, stands
 * beside them in columns, so a write has to keep the two in step. A report passes through here as
 * a read of the previous half, an encode, possibly a log entry, and then the trims. No function
 * here opens a transaction, so steps that must hold together need one from the caller.
 */
#include "networks/store/connection_halves.h"

#include "store/typed_text.h"

#include "quorvel/proto/codec.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <limits>
#include <string>
#include <vector>

namespace quorvel::control::detail {
namespace {

// The statements of the two scopes.
constexpr const char* COUNT_BY_SENDER = "SELECT COUNT(*) FROM connection_halves WHERE sender = ?1";
// Both counts take the scope's key as ?1, which lets trim_connection_halves bind either statement
// in the same way.
constexpr const char* COUNT_BY_NETWORK =
    "SELECT COUNT(*) FROM connection_halves WHERE network = ?1";
// Closed first, then unknown or stale (received before ?2), then the oldest received.
constexpr const char* PICK_BY_SENDER =
    "SELECT sender, connection, other FROM connection_halves WHERE sender = ?1 ORDER BY "
    "closed = 1 DESC, (unknown_ms IS NOT NULL OR received_ms < ?2) DESC, received_ms LIMIT ?3";
// Each comparison yields 1 or 0, so DESC puts the rows where it holds first. With ?3 = 2 and one
// closed, one unknown and one fresh half, the closed and the unknown one are picked. The parameter
// numbers must stay the same as in the sender's statement, because one call binds both.
constexpr const char* PICK_BY_NETWORK =
    "SELECT sender, connection, other FROM connection_halves WHERE network = ?1 ORDER BY "
    "closed = 1 DESC, (unknown_ms IS NOT NULL OR received_ms < ?2) DESC, received_ms LIMIT ?3";

// What a trim needs to find a picked half again, and with `sender` and `other` exchanged, the half
// of the other end.
struct HalfKey {
  base::Bytes sender;
  std::int64_t connection = 0;
  base::Bytes other;
};

// A half or a way in the compact encoding, for storing.
template <class T> base::Result<base::Bytes> encode_for_storing(const T& value) {
  base::Result<base::Bytes> bytes = proto::encode(value);
  if (!bytes) {
    return StoreError::invalid(std::string(HALF_NOT_WRITTEN), std::move(bytes.error())).to_error();
  }
  return std::move(*bytes);
}

// Keeps the newest `keep` entries of the network, or of one pair of it.
base::Result<void> trim_log(SqliteConnection& conn, std::string_view network,
                            const std::pair<base::Bytes, base::Bytes>* pair, std::int64_t keep) {
  // The entries at or below the id of the first one past the newest `keep` go.
  if (pair != nullptr) {
    // With `keep` = 2 and ids 1 to 5, the subquery skips 5 and 4 and yields 3, so 3, 2 and 1 go.
    // With no more than `keep` entries it yields NULL, the comparison is not true for any row, and
    // nothing is deleted.
    return conn
        .query("DELETE FROM connection_log WHERE network = ?1 AND a = ?2 AND b = ?3 AND id <= "
               "(SELECT id FROM connection_log WHERE network = ?1 AND a = ?2 AND b = ?3 "
               "ORDER BY id DESC LIMIT 1 OFFSET ?4)",
               network, pair->first, pair->second, keep)
        .execute();
  }
  return conn
      .query("DELETE FROM connection_log WHERE network = ?1 AND id <= (SELECT id FROM "
             "connection_log WHERE network = ?1 ORDER BY id DESC LIMIT 1 OFFSET ?2)",
             network, keep)
      .execute();
}

} // namespace

std::pair<base::Bytes, base::Bytes> connection_pair(base::ByteView sender, base::ByteView other) {
  base::Bytes a(sender.begin(), sender.end());
  base::Bytes b(other.begin(), other.end());
  // An empty id compares lower than any other, so without the first test a half about the control
  // plane would be swapped and its sender would land in second place. Two ids starting with 09 and
  // 04 come back as (04.., 09..), whichever end reported.
  if (!b.empty() && a > b) {
    std::swap(a, b);
  }
  return {std::move(a), std::move(b)};
}

bool vpn_flag(const proto::Half& half) {
  if (std::holds_alternative<proto::Way::Relayed>(half.way.value)) {
    return half.internet_leaves_by == proto::LeavesBy::ProbablyOtherVpn;
  }
  return half.way_leaves_by == proto::LeavesBy::ProbablyOtherVpn;
}

// The cast keeps the bits and not the number: an id with all 64 bits set is stored as -1 and comes
// back unchanged through connection_id_of. Stored ids are fit for tests of equality, but their
// order in SQL differs from the unsigned order.
std::int64_t stored_connection_id(proto::ConnectionId connection) {
  return std::bit_cast<std::int64_t>(connection);
}

proto::ConnectionId connection_id_of(std::int64_t stored) {
  return std::bit_cast<proto::ConnectionId>(stored);
}

base::Result<base::Bytes> encode_connection_half(const proto::Half& half) {
  return encode_for_storing(half);
}

base::Result<std::optional<StoredHalf>> read_stored_half(SqliteConnection& conn,
                                                         base::ByteView sender,
                                                         proto::ConnectionId connection,
                                                         base::ByteView other) {
  // The outer optional is empty when there is no row, the inner one when the row's half does not
  // decode. Callers get an empty result for both, so put_connection_halves treats an unreadable
  // half like a first report and replaces it.
  base::Result<std::optional<std::optional<StoredHalf>>> found =
      conn.query("SELECT half, since_ms, closed FROM connection_halves WHERE sender = ?1 AND "
                 "connection = ?2 AND other = ?3",
                 sender, stored_connection_id(connection), other)
          .optional([](const Row& row) -> base::Result<std::optional<StoredHalf>> {
            base::Result<base::Bytes> bytes = row.bytes(0);
            if (!bytes) {
              return std::move(bytes.error());
            }
            base::Result<std::int64_t> since = row.integer(1);
            if (!since) {
              return std::move(since.error());
            }
            base::Result<bool> closed = row.flag(2);
            if (!closed) {
              return std::move(closed.error());
            }
            base::Result<proto::Half> half = proto::decode<proto::Half>(*bytes);
            if (!half) {
              return std::nullopt;
            }
            return StoredHalf{std::move(*half), *since, *closed};
          });
  if (!found) {
    return std::move(found.error());
  }
  std::optional<std::optional<StoredHalf>>& row = *found;
  if (!row) {
    return std::nullopt;
  }
  return std::move(*row);
}

base::Result<void> trim_connection_halves(SqliteConnection& conn, const HalfScope& scope,
                                          std::int64_t limit, std::uint64_t now_ms) {
  // Chosen once, so that the count, the pick and the bound key all belong to the same scope.
  const bool by_sender = std::holds_alternative<HalvesOfSender>(scope);
  // The scope's key is ?1.
  const auto bound = [&](const char* sql, const auto&... more) {
    if (by_sender) {
      return conn.query(sql, std::get<HalvesOfSender>(scope).sender, more...);
    }
    return conn.query(sql, std::get<HalvesOfNetwork>(scope).network, more...);
  };
  base::Result<std::int64_t> count =
      bound(by_sender ? COUNT_BY_SENDER : COUNT_BY_NETWORK).one(read_integer_column<0>);
  if (!count) {
    return std::move(count.error());
  }
  // With 12 halves and a limit of 10 the excess is 2. The return below is also needed for
  // correctness: SQLite takes a negative LIMIT as no limit, so an excess of -3 would pick the
  // whole scope for removal.
  const std::int64_t excess = *count - limit;
  if (excess < 1) {
    return {};
  }
  // The subtraction is unsigned, so a clock value below STALE_HALF_MS would wrap round to a huge
  // time and make each half look stale.
  const std::uint64_t stale_before = now_ms > STALE_HALF_MS ? now_ms - STALE_HALF_MS : 0;
  // The keys are collected into a vector first, so the deletes below do not change the table while
  // the pick is still being read.
  base::Result<std::vector<HalfKey>> picked =
      bound(by_sender ? PICK_BY_SENDER : PICK_BY_NETWORK, stale_before, excess)
          .all([](const Row& row) -> base::Result<HalfKey> {
            base::Result<base::Bytes> sender = row.bytes(0);
            if (!sender) {
              return std::move(sender.error());
            }
            base::Result<std::int64_t> connection = row.integer(1);
            if (!connection) {
              return std::move(connection.error());
            }
            base::Result<base::Bytes> other = row.bytes(2);
            if (!other) {
              return std::move(other.error());
            }
            return HalfKey{std::move(*sender), *connection, std::move(*other)};
          });
  if (!picked) {
    return std::move(picked.error());
  }
  // A connection goes with both its halves.
  for (const HalfKey& half : *picked) {
    // The second alternative matches the other end's half, which has the two ids exchanged. When
    // both halves were picked, the later delete finds no row, which is no failure. Each picked
    // half is gone afterwards, so the scope ends at or below its limit.
    base::Result<void> removed =
        conn.query("DELETE FROM connection_halves WHERE connection = ?1 AND ((sender = ?2 AND "
                   "other = ?3) OR (sender = ?3 AND other = ?2))",
                   half.connection, half.sender, half.other)
            .execute();
    if (!removed) {
      return removed;
    }
  }
  return {};
}

base::Result<void> close_matching_halves(SqliteConnection& conn,
                                         const std::optional<WatchStream>& stream,
                                         std::optional<std::uint64_t> received_ms) {
  // The row is identified by its rowid, which the update below leaves as it is.
  const auto read_open = [](const Row& row) -> base::Result<std::pair<std::int64_t, base::Bytes>> {
    base::Result<std::int64_t> rowid = row.integer(0);
    if (!rowid) {
      return std::move(rowid.error());
    }
    base::Result<base::Bytes> half = row.bytes(1);
    if (!half) {
      return std::move(half.error());
    }
    return std::pair{*rowid, std::move(*half)};
  };
  // Read whole before the first update.
  base::Result<std::vector<std::pair<std::int64_t, base::Bytes>>> open =
      stream ? conn.query("SELECT rowid, half FROM connection_halves WHERE sender = ?1 AND "
                          "stream = ?2 AND other = x'' AND closed = 0",
                          stream->sender.bytes(), stream->stream)
                   .all(read_open)
             : conn.query("SELECT rowid, half FROM connection_halves WHERE other = x'' AND "
                          "closed = 0")
                   .all(read_open);
  if (!open) {
    return std::move(open.error());
  }
  for (const auto& [rowid, bytes] : *open) {
    base::Result<proto::Half> half = proto::decode<proto::Half>(bytes);
    if (!half) {
      continue;
    }
    // The state is held twice: list_connection_halves sorts by the one inside the encoded half,
    // while the trims and the marking of unknown halves look at the column. Both have to change
    // together.
    half->state = proto::HalfState::Closed;
    base::Result<base::Bytes> encoded = encode_connection_half(*half);
    if (!encoded) {
      return std::move(encoded.error());
    }
    // Without a given time COALESCE falls back to the row's own `received_ms`, so closing does not
    // make the half look newly reported.
    base::Result<void> closed =
        conn.query("UPDATE connection_halves SET half = ?2, closed = 1, unknown_ms = NULL, "
                   "received_ms = COALESCE(?3, received_ms) WHERE rowid = ?1",
                   rowid, *encoded, received_ms)
            .execute();
    if (!closed) {
      return closed;
    }
  }
  return {};
}

base::Result<void> write_connection_log_entry(SqliteConnection& conn, std::string_view network,
                                              base::ByteView sender, base::ByteView other,
                                              const proto::Half& before, const proto::Half& after,
                                              std::uint64_t now_ms,
                                              const ConnectionMapLimits& limits) {
  const std::pair<base::Bytes, base::Bytes> pair = connection_pair(sender, other);
  // Both ways are encoded before the insert, so a failure to encode leaves the log untouched.
  base::Result<base::Bytes> way_before = encode_for_storing(before.way);
  if (!way_before) {
    return std::move(way_before.error());
  }
  base::Result<base::Bytes> way_after = encode_for_storing(after.way);
  if (!way_after) {
    return std::move(way_after.error());
  }
  // The pair is ordered by id and no longer tells who reported, so the sender is stored once more
  // in `by`.
  base::Result<void> written =
      conn.query("INSERT INTO connection_log (network, a, b, time_ms, by, connection, "
                 "way_before, way_after, vpn_before, vpn_after) "
                 "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
                 network, pair.first, pair.second, now_ms, sender,
                 stored_connection_id(after.connection), *way_before, *way_after, vpn_flag(before),
                 vpn_flag(after))
          .execute();
  if (!written) {
    return written;
  }
  // The pair is trimmed first. If pair and network are both one over their limits, this removes
  // one entry and the network trim then finds nothing to do; in the other order, each trim could
  // remove an entry.
  if (base::Result<void> trimmed = trim_log(conn, network, &pair, LOG_ENTRIES_PER_PAIR); !trimmed) {
    return trimmed;
  }
  return trim_log(conn, network, nullptr, limits.log_per_network);
}

} // namespace quorvel::control::detail
