/*
 * Keeps the devices' signed activity records and the control plane's own entries in the `audit`
 * table and reads them back in pages. An intake starts the signature checks first, then walks the
 * batch in order inside one transaction and sorts the records into stored, refused, already held
 * or conflicting. A record that breaks its device's hash chain is still stored, but flagged as not
 * continuing it. Queries leave out rows whose record bytes do not decode instead of failing on
 * them. A change to the store can share one transaction with the entries that describe it.
 */
#include "quorvel/control/activity/activity.h"

#include "activity/activity_checks.h"
#include "activity/activity_cuts.h"
#include "activity/activity_records.h"
#include "store/sqlite_connection.h"
#include "store/transaction.h"
#include "store/typed_text.h"

#include "quorvel/control/devices/store/devices.h"
#include "quorvel/control/store/stored_values.h"

#include "quorvel/mesh/audit/audit_signature.h"

#include "quorvel/proto/codec.h"
#include "quorvel/proto/dns_names.h"
#include "quorvel/proto/typed_text.h"

#include "quorvel/crypto/ed25519.h"

#include "quorvel/base/hex.h"

#include <fmt/format.h>

#include <limits>
#include <map>

namespace quorvel::control {
namespace {

using detail::Row;
using detail::SqliteConnection;
using detail::SqlValue;

// The first 12 hexadecimal digits name an acting device that is not in the network.
constexpr std::size_t UNKNOWN_PEER_DIGITS = 12;

// A limit of 0 stands for none given and yields the default page; one above the maximum is cut
// down to it without an error.
std::uint32_t page_size(std::uint32_t limit) {
  if (limit == 0) {
    return DEFAULT_ACTIVITY_PAGE;
  }
  return std::min(limit, MAX_ACTIVITY_PAGE);
}

using DeviceNames = std::map<proto::EndpointId, std::pair<std::string, std::optional<std::string>>>;

// A device missing from the list is named by the start of its id and gets no user, so its record
// can still be stored and shown.
detail::ActivityPeer peer_of(const DeviceNames& names, const proto::EndpointId& id) {
  if (const auto found = names.find(id); found != names.end()) {
    return {found->second.first, found->second.second};
  }
  return {id.to_string().substr(0, UNKNOWN_PEER_DIGITS), std::nullopt};
}

// A record of the current log at or before its newest position: the same record stored
// already, or one in conflict with it.
enum class Resent { AlreadyHeld, Conflicting };

// Meant for a record whose position the log has passed. Only a stored record that decodes and
// hashes differently proves a conflict; a missing row or undecodable bytes count as held. If the
// log went from 4 to 7 and 5 arrives late, no row is found for 5, so it is reported as already
// held and is not stored.
base::Result<Resent> compare_with_stored(SqliteConnection& conn, std::string_view source,
                                         const proto::AuditRecord& record) {
  base::Result<std::optional<base::Bytes>> stored =
      conn.query("SELECT record FROM audit WHERE source = ?1 AND log = ?2 AND seq = ?3", source,
                 record.log, record.seq)
          .optional(detail::read_bytes_column<0>);
  if (!stored) {
    return std::move(stored.error());
  }
  const std::optional<base::Bytes>& bytes = *stored;
  if (!bytes) {
    return Resent::AlreadyHeld;
  }
  // The hash covers the record without its signature, so the same record under another signature
  // is no conflict.
  base::Result<proto::AuditRecord> decoded = decode_audit_record(*bytes);
  if (!decoded || proto::hash_audit_record(*decoded) == proto::hash_audit_record(record)) {
    return Resent::AlreadyHeld;
  }
  return Resent::Conflicting;
}

// Whether `record` continues the chain after `previous`, or none when it is not to be stored
// because the log has passed its position.
std::optional<bool> continues_chain(const proto::AuditRecord* previous,
                                    const std::array<std::uint8_t, 32>& previous_hash,
                                    const proto::AuditRecord& record) {
  // The first record known of a device continues the chain only as a true beginning: position 1
  // with an all-zero previous hash. Any other first record yields false and is stored with that
  // flag.
  if (!previous) {
    return record.seq == 1 && record.prev == std::array<std::uint8_t, 32>{};
  }
  // Positions of different logs cannot be compared, so a change of log is a break whatever the new
  // position is. This test has to come before the one on positions, or a new log starting at 1
  // would be taken for a resent record.
  if (record.log != previous->log) {
    return false;
  }
  if (record.seq <= previous->seq) {
    return std::nullopt;
  }
  // With position 7 stored last, 8 naming 7's hash gives true, 8 naming another hash or 10 gives
  // false, and 7 or lower has already left as none.
  return record.seq == previous->seq + 1 && record.prev == previous_hash;
}

// Goes through the batch strictly in order, because each stored record becomes the one that the
// next is chained to. Refused, held and conflicting records leave the chain's end where it was:
// after 4, if 5 has a bad signature, 6 is stored with a false flag, and 7 continues from 6 again.
// An error ends the intake, and the counts so far are dropped.
base::Result<ActivityIntake> take_in(SqliteConnection& conn, std::string_view network,
                                     const proto::Device& sender, const DeviceNames& names,
                                     std::span<const proto::SignedRecord> records,
                                     detail::ActivityChecks& checks, std::uint64_t now_ms) {
  const std::string source = detail::device_source(sender.id);
  base::Result<std::optional<proto::AuditRecord>> previous =
      detail::last_activity_record(conn, network, source);
  if (!previous) {
    return std::move(previous.error());
  }
  // The chain's last record: the stored one, then each record taken in.
  const proto::AuditRecord* last = *previous ? &**previous : nullptr;
  std::array<std::uint8_t, 32> previous_hash{};
  if (last != nullptr) {
    previous_hash = proto::hash_audit_record(*last);
  }

  ActivityIntake intake;
  for (std::size_t i = 0; i < records.size(); ++i) {
    // May wait for a helper or check parts on this thread. The encoding and hash used further down
    // exist only for records found Sound, so the other two results must leave the loop here.
    const detail::RecordCheck check = checks.at(i);
    if (check == detail::RecordCheck::Oversized) {
      ++intake.oversized;
      continue;
    }
    if (check == detail::RecordCheck::BadSignature) {
      ++intake.bad_signature;
      continue;
    }
    const proto::SignedRecord& signed_record = records[i];
    const proto::AuditRecord& record = signed_record.record;
    const std::optional<bool> chain_ok = continues_chain(last, previous_hash, record);
    if (!chain_ok) {
      // The lookup uses the transaction's own connection, so it also sees rows inserted earlier in
      // this batch; a record sent twice in one batch is compared with its first copy.
      base::Result<Resent> resent = compare_with_stored(conn, source, record);
      if (!resent) {
        return std::move(resent.error());
      }
      if (*resent == Resent::AlreadyHeld) {
        ++intake.already_held;
      } else {
        intake.conflicting_seqs.push_back(record.seq);
      }
      continue;
    }
    std::optional<detail::ActivityPeer> peer;
    if (record.peer) {
      peer = peer_of(names, *record.peer);
    }
    if (base::Result<void> inserted =
            detail::insert_activity_row(conn, network, source, sender.name, peer, signed_record,
                                        checks.encoded(i), *chain_ok, now_ms);
        !inserted) {
      return std::move(inserted.error());
    }
    // The pointer refers to the caller's batch, which outlives the loop. It moves together with
    // the hash and only after the insert succeeded, so both describe the last stored record.
    last = &record;
    previous_hash = checks.hash(i);
    ++intake.stored;
  }
  return intake;
}

// The entry of a row whose record bytes are read already; none when they do not decode.
base::Result<std::optional<proto::AuditEntry>> read_entry(const Row& row,
                                                          const base::Bytes& record) {
  proto::AuditEntry entry;
  // The column numbers here follow the order of the SELECT in query_activity; column 5, the
  // record, is read by the caller. Changing one side requires changing the other.
  base::Result<std::int64_t> id = row.integer(0);
  if (!id) {
    return std::move(id.error());
  }
  entry.id = detail::clamp_to_u64(*id);
  base::Result<std::string> source = row.text(1);
  if (!source) {
    return std::move(source.error());
  }
  base::Result<std::optional<std::string>> source_name = row.optional_text(2);
  if (!source_name) {
    return std::move(source_name.error());
  }
  base::Result<std::optional<std::string>> peer_name = row.optional_text(3);
  if (!peer_name) {
    return std::move(peer_name.error());
  }
  base::Result<std::optional<std::string>> peer_user = row.optional_text(4);
  if (!peer_user) {
    return std::move(peer_user.error());
  }
  base::Result<bool> chain_ok = row.flag(6);
  if (!chain_ok) {
    return std::move(chain_ok.error());
  }
  base::Result<std::optional<base::Bytes>> sig = row.optional_bytes(7);
  if (!sig) {
    return std::move(sig.error());
  }
  // Decoding comes after the column reads, so a column that cannot be read fails the query, while
  // a record that does not decode only drops this entry.
  base::Result<proto::AuditRecord> decoded = decode_audit_record(record);
  if (!decoded) {
    return std::nullopt;
  }
  entry.signed_record = {std::move(*decoded), sig->value_or(base::Bytes{})};
  // The control plane's own entries leave both source fields unset; only a device's row carries a
  // name and an id.
  if (*source != CONTROL_SOURCE) {
    entry.source = std::move(*source_name);
    entry.source_id = detail::source_device(*source);
  }
  std::optional<std::string>& name = *peer_name;
  const std::optional<std::string>& user = *peer_user;
  // Shown as "name (user)" when both are stored, else as the bare name. A user without a name
  // gives no peer at all.
  if (name && user) {
    entry.peer = fmt::format("{} ({})", *name, *user);
  } else {
    entry.peer = std::move(name);
  }
  entry.chain_ok = *chain_ok;
  return entry;
}

} // namespace

// The limit is passed on as it came; query_activity turns it into a page size.
ActivityQuery activity_query_of(const proto::AuditQuery& query) {
  return ActivityQuery{.from_ms = query.since_ms,
                       .after_id = query.after,
                       .source_name = query.source,
                       .peer_name = query.peer,
                       .peer_user = query.user,
                       .limit = query.limit,
                       .ascending = query.oldest_first};
}

base::Result<proto::AuditPage> query_activity(Store& store, std::string_view network,
                                              const ActivityQuery& query) {
  const std::uint32_t size = page_size(query.limit);
  std::string sql = "SELECT id, source, source_name, peer_name, peer_user, record, chain_ok, sig "
                    "FROM audit WHERE network = ?1 AND time_ms >= ?2 AND id > ?3";
  std::vector<SqlValue> values = {std::string(network),
                                  detail::clamp_to_i64(query.from_ms.value_or(0)),
                                  detail::clamp_to_i64(query.after_id.value_or(0))};
  // Only fixed texts and parameter numbers go into the statement; every value is bound.
  const auto add_filter = [&](std::string_view column, std::string value) {
    // The value is appended before its number is taken, so the size of the list is the number of
    // the new parameter. Three values are bound already, which makes the first filter ?4.
    values.emplace_back(std::move(value));
    sql += fmt::format(" AND {} = ?{}", column, values.size());
  };
  if (query.source_name) {
    // The control plane's entries are selected by the source column, not by a source name.
    if (*query.source_name == CONTROL_SOURCE) {
      sql += " AND source = 'control'";
    } else {
      add_filter("source_name", *query.source_name);
    }
  }
  if (query.peer_name) {
    add_filter("peer_name", *query.peer_name);
  }
  if (query.peer_user) {
    // People's addresses are stored trimmed and lower-cased.
    add_filter("peer_user", proto::to_lower_text(proto::trim_white_space(*query.peer_user)));
  }
  // Ascending pages go by id, which is what the `id > ?3` condition resumes from. Newest first
  // goes by time, with the id deciding between equal times.
  sql += query.ascending ? " ORDER BY id" : " ORDER BY time_ms DESC, id DESC";
  // One row more than the page is asked for, to learn whether anything follows: for a page of 50,
  // LIMIT is 51, and the 51st row only sets `stopped`.
  values.emplace_back(std::int64_t{size} + 1);
  sql += fmt::format(" LIMIT ?{}", values.size());

  proto::AuditPage page;
  std::uint32_t used = 0;
  std::size_t used_bytes = 0;
  std::optional<std::uint64_t> last_id;
  bool stopped = false;
  base::Result<void> read =
      store.connection()
          .query_values(sql, values)
          .step_rows([&](const Row& row) -> base::Result<bool> {
            if (used == size) {
              stopped = true;
              return false;
            }
            base::Result<base::Bytes> record = row.bytes(5);
            if (!record) {
              return std::move(record.error());
            }
            const std::size_t row_bytes = record->size() + ACTIVITY_ROW_OVERHEAD_BYTES;
            // The byte budget never stops the first row, even if that row alone exceeds it.
            // Otherwise the page would be empty and a reader could not get past that row.
            if (used > 0 && used_bytes + row_bytes > ACTIVITY_PAGE_BUDGET_BYTES) {
              stopped = true;
              return false;
            }
            base::Result<std::optional<proto::AuditEntry>> entry = read_entry(row, *record);
            if (!entry) {
              return std::move(entry.error());
            }
            // Rows that do not decode count towards the page and move `last_id` too, so the next
            // page starts behind them. A page can therefore hold fewer entries than its size and
            // still have a successor.
            ++used;
            used_bytes += row_bytes;
            // Read without a check because read_entry has already read this column of the same row
            // successfully.
            base::Result<std::int64_t> id = row.integer(0);
            last_id = detail::clamp_to_u64(*id);
            if (*entry) {
              page.entries.push_back(std::move(**entry));
            }
            return true;
          });
  if (!read) {
    return std::move(read.error());
  }
  // Only ascending order gets a cursor: in time order, the last id says nothing about which rows
  // are still to come.
  if (query.ascending && stopped) {
    page.next = last_id;
  }
  return page;
}

base::Result<ActivityLogPosition> next_activity_seq(Store& store, std::string_view network,
                                                    const proto::EndpointId& device) {
  base::Result<std::optional<proto::AuditRecord>> last =
      detail::last_activity_record(store.connection(), network, detail::device_source(device));
  if (!last) {
    return std::move(last.error());
  }
  const std::optional<proto::AuditRecord>& record = *last;
  if (!record) {
    return ActivityLogPosition{};
  }
  const std::uint64_t seq = record->seq;
  // The next position is one past the stored one, except at the largest 64-bit value, where adding
  // 1 would wrap round to 0.
  return ActivityLogPosition{record->log,
                             seq == std::numeric_limits<std::uint64_t>::max() ? seq : seq + 1};
}

base::Result<ActivityIntake> store_device_activity(Store& store, std::string_view network,
                                                   const proto::Device& sender,
                                                   std::span<const proto::SignedRecord> records,
                                                   std::uint64_t now_ms) {
  // Created before the device list is read, so the helpers already verify signatures meanwhile. On
  // an early return its destructor waits for them, so none still reads `records` once this
  // function has returned.
  detail::ActivityChecks checks(sender, records, detail::checking_threads());
  base::Result<std::vector<proto::Device>> devices = list_devices(store, network, now_ms);
  if (!devices) {
    return std::move(devices.error());
  }
  const DeviceNames names = device_names_by_id(*devices);
  // The chain's end is read and the new rows are written in one transaction. A deferred SQLite
  // transaction takes the write lock only at its first write, so a batch with nothing new to store
  // need not take it.
  return detail::with_deferred_transaction(store.connection(), [&](SqliteConnection& tx) {
    return take_in(tx, network, sender, names, records, checks, now_ms);
  });
}

base::Result<std::uint64_t> prune_old_activity(Store& store, std::string_view network,
                                               std::uint64_t now_ms,
                                               const mesh::SigningKeys* signer) {
  return detail::with_immediate_transaction(store.connection(), [&](SqliteConnection& tx) {
    return detail::prune_network_activity(tx, network, now_ms, signer);
  });
}

base::Result<void> append_control_activity_tx(Store& store, std::string_view network,
                                              const proto::Device* acting, std::string_view text,
                                              std::uint64_t now_ms,
                                              const mesh::SigningKeys* signer) {
  return detail::with_immediate_transaction(store.connection(), [&](SqliteConnection& tx) {
    return detail::append_control_activity(tx, network, acting, text, now_ms, signer);
  });
}

// Runs `change` and appends its activities in one immediate transaction. `change` is given no
// connection, so it has to work on the store's own one to be part of it.
base::Result<void> run_recorded_change(Store& store, std::uint64_t now_ms,
                                       const mesh::SigningKeys* signer, ControlActivities& noted,
                                       const std::function<base::Result<void>()>& change) {
  base::Result<void> stored = detail::with_immediate_transaction(
      store.connection(), [&](SqliteConnection& tx) -> base::Result<void> {
        if (base::Result<void> changed = change(); !changed) {
          return changed;
        }
        // Read only after `change` has run, so activities that it adds to `noted` are appended as
        // well. The first failing append fails the whole, change included.
        for (const ControlActivity& activity : noted) {
          const proto::Device* acting = activity.acting ? &*activity.acting : nullptr;
          if (base::Result<void> appended = detail::append_control_activity(
                  tx, activity.network, acting, activity.text, now_ms, signer);
              !appended) {
            return appended;
          }
        }
        return {};
      });
  // After a failure neither the noted activities nor the remembered rules may outlive the change
  // they could stem from. On success `noted` stays filled for the caller.
  if (!stored) {
    noted.clear();
    store.known_rules().clear();
  }
  return stored;
}

} // namespace quorvel::control
