/*
 * Prunes one network's `audit` rows by its keep-days setting. prune_network_activity turns the
 * setting into a cutoff time, finds the sources that hold older rows and has cut_source delete
 * from each and store its cut. It then reads the network's cuts back and appends a control record
 * describing the removal. The steps share the caller's connection and open no transaction here, so
 * deletes, cuts and note stand or fall together only inside the caller's transaction.
 */
#include "activity/activity_cuts.h"

#include "activity/activity_records.h"

#include "quorvel/control/activity/activity.h"

#include <limits>
#include <optional>

namespace quorvel::control::detail {
namespace {

// Out-of-range stored values read as 0, which keeps everything. A missing network is the
// database's "no rows" error.
base::Result<std::uint32_t> keep_activity_days(SqliteConnection& conn, std::string_view network) {
  base::Result<std::int64_t> days =
      conn.query("SELECT keep_activity_days FROM networks WHERE id = ?1", network)
          .one(read_integer_column<0>);
  if (!days) {
    return std::move(days.error());
  }
  // The range is checked before the cast, which would otherwise wrap: 4294967297 would become 1
  // and keep a single day.
  if (*days < 0 || *days > std::numeric_limits<std::uint32_t>::max()) {
    return 0u;
  }
  return static_cast<std::uint32_t>(*days);
}

struct RemovedRecord {
  std::int64_t id = 0;
  base::Bytes record;
};

// Removes the source's records up to its newest stored before `cutoff_ms`, and keeps that one
// as its cut; the number removed.
base::Result<std::int64_t> cut_source(SqliteConnection& conn, std::string_view network,
                                      std::string_view source, std::int64_t cutoff_ms) {
  // Ids, not times, decide the split, so that what remains is an unbroken tail of the source. If
  // ids 4, 5 and 6 were stored at 100, 250 and 150 and the cutoff is 200, the first kept id is 5:
  // 4 goes, and 6 stays although it is older than the cutoff. MIN over no rows still yields one
  // row, holding NULL, hence `one` with an optional integer.
  base::Result<std::optional<std::int64_t>> first_kept =
      conn.query("SELECT MIN(id) FROM audit WHERE network = ?1 AND source = ?2 AND stored_ms >= ?3",
                 network, source, cutoff_ms)
          .one([](const Row& row) { return row.optional_integer(0); });
  if (!first_kept) {
    return std::move(first_kept.error());
  }
  const std::int64_t below = first_kept->value_or(std::numeric_limits<std::int64_t>::max());
  // Read before the DELETE, which takes this very row away; its bytes become the cut.
  base::Result<std::optional<RemovedRecord>> last_removed =
      conn.query("SELECT id, record FROM audit WHERE network = ?1 AND source = ?2 AND id < ?3 "
                 "ORDER BY id DESC LIMIT 1",
                 network, source, below)
          .optional([](const Row& row) -> base::Result<RemovedRecord> {
            base::Result<std::int64_t> id = row.integer(0);
            if (!id) {
              return std::move(id.error());
            }
            base::Result<base::Bytes> record = row.bytes(1);
            if (!record) {
              return std::move(record.error());
            }
            return RemovedRecord{*id, std::move(*record)};
          });
  if (!last_removed) {
    return std::move(last_removed.error());
  }
  const std::optional<RemovedRecord>& last = *last_removed;
  // Happens when the source's lowest id is already new enough, as in stored times 250, 150 with
  // cutoff 200. An earlier cut then stays as it is.
  if (!last) {
    return 0;
  }
  base::Result<std::int64_t> removed =
      conn.query("DELETE FROM audit WHERE network = ?1 AND source = ?2 AND id <= ?3", network,
                 source, last->id)
          .run();
  if (!removed) {
    return removed;
  }
  // A source has one cut per network: a later removal overwrites the earlier one, as the kept
  // records now follow the newer removed record.
  base::Result<void> cut =
      conn.query("INSERT INTO audit_cuts (network, source, record) VALUES (?1, ?2, ?3) "
                 "ON CONFLICT (network, source) DO UPDATE SET record = excluded.record",
                 network, source, last->record)
          .execute();
  if (!cut) {
    return std::move(cut.error());
  }
  return removed;
}

} // namespace

base::Result<std::vector<ActivityCut>> list_activity_cuts(SqliteConnection& conn,
                                                          std::string_view network) {
  return conn
      .query("SELECT source, record FROM audit_cuts WHERE network = ?1 ORDER BY source", network)
      .all([](const Row& row) -> base::Result<ActivityCut> {
        base::Result<std::string> source = row.text(0);
        if (!source) {
          return std::move(source.error());
        }
        base::Result<base::Bytes> record = row.bytes(1);
        if (!record) {
          return std::move(record.error());
        }
        return ActivityCut{std::move(*source), std::move(*record)};
      });
}

base::Result<std::uint64_t> prune_network_activity(SqliteConnection& conn, std::string_view network,
                                                   std::uint64_t now_ms,
                                                   const mesh::SigningKeys* signer) {
  base::Result<std::uint32_t> days = keep_activity_days(conn, network);
  if (!days) {
    return std::move(days.error());
  }
  if (*days == 0) {
    return 0;
  }
  // Widening to 64 bits first keeps the product from overflowing for any 32-bit day count; 30 days
  // give 2592000000 ms. A span longer than `now_ms` gives cutoff 0 instead of wrapping round to a
  // huge time.
  const std::uint64_t kept_ms = std::uint64_t{*days} * DAY_MS;
  const std::uint64_t cutoff_ms = now_ms > kept_ms ? now_ms - kept_ms : 0;
  const std::int64_t bound_cutoff = clamp_to_i64(cutoff_ms);

  base::Result<std::vector<std::string>> sources =
      conn.query("SELECT DISTINCT source FROM audit WHERE network = ?1 AND stored_ms < ?2", network,
                 bound_cutoff)
          .all(read_text_column<0>);
  if (!sources) {
    return std::move(sources.error());
  }
  std::uint64_t total = 0;
  for (const std::string& source : *sources) {
    base::Result<std::int64_t> removed = cut_source(conn, network, source, bound_cutoff);
    if (!removed) {
      return std::move(removed.error());
    }
    total += static_cast<std::uint64_t>(*removed);
  }
  // Without this return, runs that remove nothing would still add a note to the chain.
  if (total == 0) {
    return 0;
  }

  // Read after the loop, so the list holds the new cuts as well as those of earlier runs for
  // sources untouched this time.
  base::Result<std::vector<ActivityCut>> cuts = list_activity_cuts(conn, network);
  if (!cuts) {
    return std::move(cuts.error());
  }
  const std::string note = describe_activity_cuts(*cuts, total, *days, cutoff_ms);
  // The chain continues from `audit_heads`, which cut_source leaves alone, so the note links on
  // even when the control source's rows were all removed.
  if (base::Result<void> noted =
          append_control_activity(conn, network, nullptr, note, now_ms, signer);
      !noted) {
    return std::move(noted.error());
  }
  return total;
}

} // namespace quorvel::control::detail
