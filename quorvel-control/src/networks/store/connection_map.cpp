/*
 * Keeps what the devices of a network report about their connections and lists it as a map and a
 * change log. put_connection_halves checks the reports setting and both devices, then stores the
 * half, logs a changed way and trims the tables in one transaction. list_connection_halves later
 * joins the halves of the two ends into one entry per connection. The mark functions close open
 * halves about the control plane and flag the other open ones as unknown, until a new report
 * replaces the row. The reports setting decides which rows may stay: apply_reports_setting removes
 * the rest, and prune_connection_map does so for each network that still has rows, after deleting
 * by age.
 */
#include "quorvel/control/networks/store/connection_map.h"

#include "networks/store/connection_halves.h"
#include "store/sqlite_connection.h"
#include "store/transaction.h"
#include "store/typed_text.h"

#include "quorvel/control/networks/store/reports_setting.h"

#include "quorvel/proto/codec.h"

#include <algorithm>
#include <array>
#include <map>
#include <string>
#include <tuple>
#include <vector>

namespace quorvel::control {
namespace {

using detail::Row;
using detail::SqliteConnection;

using Id32 = std::array<std::uint8_t, 32>;

// Only changes between these two ways are worth a log entry; put_connection_halves tests both the
// old and the new way with this.
bool is_known_way(const proto::Way& way) {
  return std::holds_alternative<proto::Way::Direct>(way.value) ||
         std::holds_alternative<proto::Way::Relayed>(way.value);
}

// The device must belong to this very network; one that is registered in another network counts as
// missing.
base::Result<bool> is_network_device(SqliteConnection& conn, std::string_view network,
                                     base::ByteView device) {
  return conn.query("SELECT 1 FROM devices WHERE id = ?1 AND network = ?2", device, network)
      .exists();
}

base::Result<void> remove_log(SqliteConnection& conn, std::string_view network) {
  return conn.query("DELETE FROM connection_log WHERE network = ?1", network).execute();
}

// Removes the network's halves, then its log.
base::Result<void> remove_reports(SqliteConnection& conn, std::string_view network) {
  if (base::Result<void> halves =
          conn.query("DELETE FROM connection_halves WHERE network = ?1", network).execute();
      !halves) {
    return halves;
  }
  return remove_log(conn, network);
}

// 32 bytes as they are; anything else as 32 zero bytes.
Id32 id32_or_zero(base::ByteView bytes) {
  Id32 id{};
  if (bytes.size() == id.size()) {
    std::copy(bytes.begin(), bytes.end(), id.begin());
  }
  return id;
}

// An id has 32 bytes, and the empty `b` of a half about the control plane does not, so the length
// alone decides which kind of end this is. Any other length reads as the control plane too.
proto::MapDeviceKind map_end(base::ByteView b) {
  if (b.size() == 32) {
    return {proto::MapDeviceKind::Device{proto::EndpointId{id32_or_zero(b)}}};
  }
  return {proto::MapDeviceKind::Control{}};
}

// A stored way; variant indexes from Unknown's on read as Unknown.
std::optional<proto::Way> decode_way(base::ByteView bytes) {
  constexpr std::uint64_t UNKNOWN_INDEX = 3;
  // The index is looked at before the whole way is decoded, so a stored index that has no variant
  // here, such as 5, gives Unknown where a full decode could fail. Only indexes 0 to 2 go on to
  // the decoder.
  base::Result<std::uint64_t> index = proto::leading_variant_index(bytes);
  if (!index) {
    return std::nullopt;
  }
  if (*index >= UNKNOWN_INDEX) {
    return proto::Way{proto::Way::Unknown{}};
  }
  base::Result<proto::Way> way = proto::decode<proto::Way>(bytes);
  if (!way) {
    return std::nullopt;
  }
  return std::move(*way);
}

// One row as list_connection_halves selects it. `half` stays encoded here, so that a half that
// does not decode can be skipped later without failing the whole read.
struct HalfRow {
  base::Bytes sender;
  std::int64_t connection = 0;
  base::Bytes other;
  base::Bytes half;
  bool closed = false;
  std::int64_t received_ms = 0;
  std::int64_t since_ms = 0;
  std::optional<std::int64_t> unknown_ms;
};

// The column numbers follow the SELECT in list_connection_halves; a column added or moved there
// has to be changed here as well.
base::Result<HalfRow> read_half_row(const Row& row) {
  HalfRow read;
  base::Result<base::Bytes> sender = row.bytes(0);
  if (!sender) {
    return std::move(sender.error());
  }
  read.sender = std::move(*sender);
  base::Result<std::int64_t> connection = row.integer(1);
  if (!connection) {
    return std::move(connection.error());
  }
  read.connection = *connection;
  base::Result<base::Bytes> other = row.bytes(2);
  if (!other) {
    return std::move(other.error());
  }
  read.other = std::move(*other);
  base::Result<base::Bytes> half = row.bytes(3);
  if (!half) {
    return std::move(half.error());
  }
  read.half = std::move(*half);
  base::Result<bool> closed = row.flag(4);
  if (!closed) {
    return std::move(closed.error());
  }
  read.closed = *closed;
  base::Result<std::int64_t> received = row.integer(5);
  if (!received) {
    return std::move(received.error());
  }
  read.received_ms = *received;
  base::Result<std::int64_t> since = row.integer(6);
  if (!since) {
    return std::move(since.error());
  }
  read.since_ms = *since;
  // NULL is an ordinary value in this column: it means that the half has not been marked unknown.
  base::Result<std::optional<std::int64_t>> unknown = row.optional_integer(7);
  if (!unknown) {
    return std::move(unknown.error());
  }
  read.unknown_ms = *unknown;
  return read;
}

// A column that cannot be read is a failure, while a way that does not decode gives an empty
// optional, which list_connection_log leaves out. The column numbers follow the SELECT of that
// function.
base::Result<std::optional<proto::MapChange>> read_change(const Row& row) {
  base::Result<base::Bytes> a = row.bytes(0);
  if (!a) {
    return std::move(a.error());
  }
  base::Result<base::Bytes> b = row.bytes(1);
  if (!b) {
    return std::move(b.error());
  }
  base::Result<std::int64_t> time = row.integer(2);
  if (!time) {
    return std::move(time.error());
  }
  base::Result<base::Bytes> by = row.bytes(3);
  if (!by) {
    return std::move(by.error());
  }
  base::Result<std::int64_t> connection = row.integer(4);
  if (!connection) {
    return std::move(connection.error());
  }
  base::Result<base::Bytes> before = row.bytes(5);
  if (!before) {
    return std::move(before.error());
  }
  base::Result<base::Bytes> after = row.bytes(6);
  if (!after) {
    return std::move(after.error());
  }
  base::Result<bool> vpn_before = row.flag(7);
  if (!vpn_before) {
    return std::move(vpn_before.error());
  }
  base::Result<bool> vpn_after = row.flag(8);
  if (!vpn_after) {
    return std::move(vpn_after.error());
  }
  std::optional<proto::Way> way_before = decode_way(*before);
  std::optional<proto::Way> way_after = decode_way(*after);
  // An entry tells of a change, so it is dropped whole when either side of the change cannot be
  // read.
  if (!way_before || !way_after) {
    return std::nullopt;
  }
  return proto::MapChange{detail::clamp_to_u64(*time),
                          proto::EndpointId{id32_or_zero(*a)},
                          map_end(*b),
                          proto::EndpointId{id32_or_zero(*by)},
                          detail::connection_id_of(*connection),
                          std::move(*way_before),
                          std::move(*way_after),
                          *vpn_before,
                          *vpn_after};
}

// One closed half is enough, even if the other end still reports the connection as open. An end
// that has not reported does not count as closed.
bool is_closed_entry(const proto::MapConnection& entry) {
  const auto closed = [](const std::optional<proto::KeptHalf>& kept) {
    return kept && kept->half.state == proto::HalfState::Closed;
  };
  return closed(entry.from_a) || closed(entry.from_b);
}

// The later of the two receive times: 500 from one end and 800 from the other give 800. An end
// without a half is passed over.
std::uint64_t newest_received(const proto::MapConnection& entry) {
  std::uint64_t newest = 0;
  for (const auto* kept : {&entry.from_a, &entry.from_b}) {
    if (*kept) {
      newest = std::max(newest, (*kept)->received_ms);
    }
  }
  return newest;
}

} // namespace

// Works on its own copy, so the caller's half keeps its full text. Only a Relayed way carries text
// to cut; other ways come back unchanged.
proto::Half truncate_half_way_text(proto::Half half) {
  if (auto* relayed = std::get_if<proto::Way::Relayed>(&half.way.value)) {
    relayed->relay = detail::clean_and_cut_text(relayed->relay, MAX_HALF_RELAY_BYTES);
  }
  return half;
}

// Compares what the log records and nothing else. A new state, or a different leaving path that
// gives the same VPN flag, still counts as the same way and keeps `since_ms`.
bool same_way_and_vpn(const proto::Half& a, const proto::Half& b) {
  return a.way == b.way && detail::vpn_flag(a) == detail::vpn_flag(b);
}

namespace detail {

// The result is true when the half was accepted and false when it was turned down without a
// failure: the sender or the other device is not in the network, reports are off, the other end is
// Unknown, or it is the sender itself.
base::Result<bool> put_connection_halves(Store& store, std::string_view network,
                                         const proto::EndpointId& sender, std::uint64_t stream,
                                         const proto::Half& half, std::uint64_t now_ms,
                                         const ConnectionMapLimits& limits) {
  base::Result<proto::Reports> reports = get_reports_setting(store, network);
  if (!reports) {
    return std::move(reports.error());
  }
  SqliteConnection& conn = store.connection();
  base::Result<bool> known_sender = is_network_device(conn, network, sender.bytes());
  // Passes on either the failure or the plain false, as both end the call here.
  if (!known_sender || !*known_sender) {
    return known_sender;
  }
  // With reports off, a report also clears what the network still has stored. This comes after the
  // sender check, so a sender from outside the network does not cause a delete.
  if (!reports->on) {
    base::Result<void> removed = remove_reports(conn, network);
    if (!removed) {
      return std::move(removed.error());
    }
    return false;
  }
  // Stays empty for a half about the control plane. close_matching_halves finds those halves by
  // that empty value.
  base::Bytes other;
  if (std::holds_alternative<proto::MapDeviceKind::Unknown>(half.other.value)) {
    return false;
  }
  if (const auto* device = std::get_if<proto::MapDeviceKind::Device>(&half.other.value)) {
    // The two ends of a pair must differ, because the list tells them apart by comparing the
    // sender with the lower id.
    if (device->id == sender) {
      return false;
    }
    base::Result<bool> known_other = is_network_device(conn, network, device->id.bytes());
    if (!known_other || !*known_other) {
      return known_other;
    }
    other.assign(device->id.bytes().begin(), device->id.bytes().end());
  }
  // The text is cut before the comparison with the stored half, which was cut in the same way.
  // Comparing the uncut half would show a change on each report with a long relay text.
  const proto::Half cleaned = truncate_half_way_text(half);

  // The replaced row, its log entry and the trims belong together, so they share one transaction.
  return with_deferred_transaction(conn, [&](SqliteConnection& tx) -> base::Result<bool> {
    // Must come before the insert below, which overwrites the row that the comparison and the log
    // entry need.
    base::Result<std::optional<StoredHalf>> previous =
        read_stored_half(tx, sender.bytes(), cleaned.connection, other);
    if (!previous) {
      return std::move(previous.error());
    }
    const bool same_way = *previous && same_way_and_vpn((*previous)->half, cleaned);
    // The start time survives as long as the way does. A half that is Direct since 1000 and
    // reported as Direct again at 5000 keeps 1000, while a report of Relayed at 5000 sets it to
    // 5000. A first report starts at `now_ms`.
    const std::uint64_t since_ms = same_way ? detail::clamp_to_u64((*previous)->since_ms) : now_ms;
    base::Result<base::Bytes> encoded = encode_connection_half(cleaned);
    if (!encoded) {
      return std::move(encoded.error());
    }
    const bool closed = cleaned.state == proto::HalfState::Closed;
    // REPLACE writes the whole row anew: an unknown half becomes known again through the NULL, and
    // the row now belongs to the stream that sent this report. That stream number is what
    // mark_stream_halves_unknown later selects by.
    base::Result<void> kept =
        tx.query("INSERT OR REPLACE INTO connection_halves (sender, connection, other, network, "
                 "half, closed, received_ms, since_ms, unknown_ms, stream) "
                 "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, NULL, ?9)",
                 sender.bytes(), stored_connection_id(cleaned.connection), other, network, *encoded,
                 closed, now_ms, since_ms, stream)
            .execute();
    if (!kept) {
      return std::move(kept.error());
    }

    // With the log off, old entries go as well. Otherwise an entry needs an earlier half, both
    // halves open, both ways Direct or Relayed, and a change of way or VPN flag. Direct to Relayed
    // is logged; Direct to Unknown is not, and neither is the step from Unknown to Relayed,
    // because the row then holds Unknown as the earlier way.
    if (!reports->log) {
      if (base::Result<void> removed = remove_log(tx, network); !removed) {
        return std::move(removed.error());
      }
    } else if (*previous && !(*previous)->closed && !closed &&
               is_known_way((*previous)->half.way) && is_known_way(cleaned.way) && !same_way) {
      if (base::Result<void> logged = write_connection_log_entry(
              tx, network, sender.bytes(), other, (*previous)->half, cleaned, now_ms, limits);
          !logged) {
        return std::move(logged.error());
      }
    }

    // Both trims run after the insert, so the new half is counted. The sender's limit comes first,
    // and what it removes no longer counts towards the network's limit.
    if (base::Result<void> trimmed = trim_connection_halves(tx, HalvesOfSender{sender.bytes()},
                                                            limits.halves_per_sender, now_ms);
        !trimmed) {
      return std::move(trimmed.error());
    }
    if (base::Result<void> trimmed =
            trim_connection_halves(tx, HalvesOfNetwork{network}, limits.halves_per_network, now_ms);
        !trimmed) {
      return std::move(trimmed.error());
    }
    // Tells that the half was accepted, not that it is still there: closed halves are picked
    // first, so a trim may already have removed a closed one.
    return true;
  });
}

} // namespace detail

base::Result<bool> put_connection_halves(Store& store, std::string_view network,
                                         const proto::EndpointId& sender, std::uint64_t stream,
                                         const proto::Half& half, std::uint64_t now_ms) {
  return detail::put_connection_halves(store, network, sender, stream, half, now_ms,
                                       detail::ConnectionMapLimits{});
}

// Each half goes to the entry of its pair and connection id, so reports from both ends meet in one
// entry, and the side that has not reported stays empty. Open connections come first, then those
// heard from last.
base::Result<std::vector<proto::MapConnection>>
list_connection_halves(Store& store, std::string_view network, std::uint64_t now_ms) {
  base::Result<std::vector<HalfRow>> rows =
      store.connection()
          .query("SELECT sender, connection, other, half, closed, received_ms, since_ms, "
                 "unknown_ms FROM connection_halves WHERE network = ?1",
                 network)
          .all(read_half_row);
  if (!rows) {
    return std::move(rows.error());
  }

  std::vector<proto::MapConnection> connections;
  // (a, connection, b) to the entry's index.
  std::map<std::tuple<Id32, std::int64_t, base::Bytes>, std::size_t> entries;
  for (HalfRow& row : *rows) {
    // A half that does not decode is left out, and the rest of the map is still listed.
    base::Result<proto::Half> half = proto::decode<proto::Half>(row.half);
    if (!half) {
      continue;
    }
    const Id32 sender = id32_or_zero(row.sender);
    const std::uint64_t received_ms = detail::clamp_to_u64(row.received_ms);
    std::optional<std::uint64_t> unknown_since_ms;
    // A closed half has no unknown time. An open one has the time it was marked, or else the
    // moment it became stale. If STALE_HALF_MS were 500, a half received at 1000 would still be
    // known at 1500, and at 1600 would be unknown since 1500. A receive time ahead of `now_ms`
    // counts as age 0, because the unsigned difference would wrap.
    if (!row.closed) {
      if (row.unknown_ms) {
        unknown_since_ms = detail::clamp_to_u64(*row.unknown_ms);
      } else if ((now_ms > received_ms ? now_ms - received_ms : 0) > STALE_HALF_MS) {
        unknown_since_ms = received_ms + STALE_HALF_MS;
      }
    }
    auto [a, b] = detail::connection_pair(sender, row.other);
    const Id32 a_id = id32_or_zero(a);
    // The map holds an index and not a pointer, since the vector may move its elements as it
    // grows. The current size is the index that the push_back below fills when the key is new.
    const auto [entry, added] =
        entries.try_emplace(std::tuple{a_id, row.connection, b}, connections.size());
    if (added) {
      connections.push_back({detail::connection_id_of(row.connection), proto::EndpointId{a_id},
                             map_end(b), std::nullopt, std::nullopt});
    }
    proto::MapConnection& connection = connections[entry->second];
    // The half goes to the side of its sender: `from_a` if the sender has the lower id, `from_b`
    // if the pair was swapped. For a half about the control plane the sender is `a`, so `from_b`
    // stays empty.
    proto::KeptHalf kept{std::move(*half), received_ms, detail::clamp_to_u64(row.since_ms),
                         unknown_since_ms};
    (sender == a_id ? connection.from_a : connection.from_b) = std::move(kept);
  }

  // Open entries received at 300 and 900 and a closed one at 950 come out as 900, 300, 950: being
  // open outweighs being newer.
  std::stable_sort(connections.begin(), connections.end(),
                   [](const proto::MapConnection& x, const proto::MapConnection& y) {
                     const bool x_closed = is_closed_entry(x);
                     const bool y_closed = is_closed_entry(y);
                     if (x_closed != y_closed) {
                       return !x_closed;
                     }
                     const std::uint64_t x_time = newest_received(x);
                     const std::uint64_t y_time = newest_received(y);
                     if (x_time != y_time) {
                       return x_time > y_time;
                     }
                     // Gives entries with equal times a fixed order, so that the list does not
                     // depend on the order in which the rows were read.
                     return x.connection < y.connection;
                   });
  return connections;
}

// Newest entry first, by id, which is the same order the log trims go by.
base::Result<std::vector<proto::MapChange>> list_connection_log(Store& store,
                                                                std::string_view network) {
  std::vector<proto::MapChange> changes;
  base::Result<void> read =
      store.connection()
          .query("SELECT a, b, time_ms, by, connection, way_before, way_after, vpn_before, "
                 "vpn_after FROM connection_log WHERE network = ?1 ORDER BY id DESC",
                 network)
          .step_rows([&](const Row& row) -> base::Result<bool> {
            base::Result<std::optional<proto::MapChange>> change = read_change(row);
            if (!change) {
              return std::move(change.error());
            }
            // An entry whose ways do not decode is skipped, and reading goes on with the next row.
            if (*change) {
              changes.push_back(std::move(**change));
            }
            return true;
          });
  if (!read) {
    return std::move(read.error());
  }
  return changes;
}

// Removes what the setting no longer allows: halves and log when reports are off, only the log
// when just that is off. It can be repeated without harm, and switching a setting back on does not
// restore any rows.
base::Result<void> apply_reports_setting(Store& store, std::string_view network) {
  base::Result<proto::Reports> reports = get_reports_setting(store, network);
  if (!reports) {
    return std::move(reports.error());
  }
  if (!reports->on) {
    return remove_reports(store.connection(), network);
  }
  if (!reports->log) {
    return remove_log(store.connection(), network);
  }
  return {};
}

// Returns how many halves were newly marked; the halves about the control plane that are closed
// first are not in that number.
base::Result<std::uint64_t> mark_stream_halves_unknown(Store& store,
                                                       const proto::EndpointId& sender,
                                                       std::uint64_t stream, std::uint64_t now_ms) {
  return detail::with_deferred_transaction(
      store.connection(), [&](SqliteConnection& tx) -> base::Result<std::uint64_t> {
        // Closing comes first, so that `closed = 0` below passes over these halves. In the other
        // order they would be marked and counted before being closed. One that does not decode
        // stays open and is marked like the others.
        if (base::Result<void> closed =
                detail::close_matching_halves(tx, detail::WatchStream{sender, stream}, now_ms);
            !closed) {
          return std::move(closed.error());
        }
        // The test for NULL keeps the time at which a half first became unknown; a second call
        // does not move it and does not count the half again.
        base::Result<std::int64_t> marked =
            tx.query("UPDATE connection_halves SET unknown_ms = ?3 WHERE sender = ?1 AND "
                     "stream = ?2 AND closed = 0 AND unknown_ms IS NULL",
                     sender.bytes(), stream, now_ms)
                .run();
        if (!marked) {
          return std::move(marked.error());
        }
        return static_cast<std::uint64_t>(*marked);
      });
}

base::Result<void> mark_halves_unknown_at_start(Store& store, std::uint64_t now_ms) {
  return detail::with_deferred_transaction(store.connection(), [&](SqliteConnection& tx) {
    // No stream and no time are given: this covers the open control plane halves of all senders,
    // and they keep the time of their last report. That way a start does not make old halves look
    // fresh to the list or to prune_connection_map.
    if (base::Result<void> closed = detail::close_matching_halves(tx, std::nullopt, std::nullopt);
        !closed) {
      return closed;
    }
    return tx
        .query("UPDATE connection_halves SET unknown_ms = ?1 WHERE closed = 0 AND unknown_ms IS "
               "NULL",
               now_ms)
        .execute();
  });
}

base::Result<std::uint64_t> prune_connection_map(Store& store, std::uint64_t now_ms) {
  SqliteConnection& conn = store.connection();
  // Without the guard a small `now_ms` would wrap to a huge cutoff, and the deletes below would
  // empty both tables.
  const std::uint64_t cutoff_ms = now_ms > MAP_KEPT_MS ? now_ms - MAP_KEPT_MS : 0;
  std::uint64_t removed = 0;
  for (const char* sql : {"DELETE FROM connection_halves WHERE received_ms < ?1",
                          "DELETE FROM connection_log WHERE time_ms < ?1"}) {
    base::Result<std::int64_t> deleted = conn.query(sql, cutoff_ms).run();
    if (!deleted) {
      return std::move(deleted.error());
    }
    // Counts only the rows deleted for their age, not those that the reports settings remove
    // further down.
    removed += static_cast<std::uint64_t>(*deleted);
  }
  // Read after the deletes by age, so only networks that still have rows are visited. UNION drops
  // duplicates, so a network with both halves and log entries comes up once.
  base::Result<std::vector<std::string>> networks =
      conn.query("SELECT network FROM connection_halves UNION SELECT network FROM connection_log")
          .all(detail::read_text_column<0>);
  if (!networks) {
    return std::move(networks.error());
  }
  for (const std::string& network : *networks) {
    // Catches networks whose setting was changed without its rows being removed, even if no device
    // there sends another report.
    if (base::Result<void> applied = apply_reports_setting(store, network); !applied) {
      return std::move(applied.error());
    }
  }
  return removed;
}

// `other` must be given as put_connection_halves stores it: the other device's id, or empty for
// the half about the control plane.
base::Result<std::optional<StoredHalf>> read_stored_half(Store& store,
                                                         const proto::EndpointId& sender,
                                                         proto::ConnectionId connection,
                                                         base::ByteView other) {
  return detail::read_stored_half(store.connection(), sender.bytes(), connection, other);
}

} // namespace quorvel::control
