/*
 * Stores activity records in `audit` and works out what the next record of a chain must follow. A
 * control record is built from the network's head in `audit_heads`, signed when there is a signer,
 * and inserted; the insert then moves the head to it. Device records take the same insert but have
 * no head here: last_activity_record finds their end from the newest row or, failing that, the
 * cut. Reading the head and moving it are separate statements, so two writers at once could both
 * continue from the same record, which the caller's write lock prevents.
 */
#include "activity/activity_records.h"

#include "quorvel/control/store/stored_values.h"

#include "quorvel/mesh/audit/audit_signature.h"

#include "quorvel/base/ascii_text.h"
#include "quorvel/base/hex.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

namespace quorvel::control::detail {
namespace {

// The record of the first row that `query` gives, when it decodes.
base::Result<std::optional<proto::AuditRecord>> decoded_record(Query query) {
  // Only a database failure is an error. No row and bytes that do not decode both give none, which
  // append_control_activity takes as the start of a new log.
  base::Result<std::optional<base::Bytes>> bytes = query.optional(read_bytes_column<0>);
  if (!bytes) {
    return std::move(bytes.error());
  }
  const std::optional<base::Bytes>& found = *bytes;
  if (!found) {
    return std::nullopt;
  }
  base::Result<proto::AuditRecord> record = decode_audit_record(*found);
  if (!record) {
    return std::nullopt;
  }
  return std::move(*record);
}

// A new log's id: random, below 2^63 so that it is stored as it is.
base::Result<std::uint64_t> new_log_id(const RandomSource& random) {
  std::array<std::uint8_t, 8> bytes{};
  if (base::Result<void> filled = fill_random(bytes, random); !filled) {
    return std::move(filled.error());
  }
  // Byte order does not matter for random bytes. The shift clears the top bit: eight bytes of 0xff
  // give 2^63 - 1, the largest value a signed 64-bit column holds.
  return std::bit_cast<std::uint64_t>(bytes) >> 1;
}

// Full on a log's first record and when its last full signature is a minute old, so a log
// carries a post-quantum signature at least once a minute of activity.
base::Result<mesh::AuditSignatureForm> signature_form(SqliteConnection& conn,
                                                      std::string_view network, std::uint64_t log,
                                                      std::uint64_t now_ms) {
  // A full signature is recognised by its length alone, so unsigned and short-signed rows are
  // passed over. The search stays within one log, and a full row that has since been pruned no
  // longer counts; in both cases finding none leads to a full signature.
  base::Result<std::optional<std::int64_t>> last_full =
      conn.query("SELECT time_ms FROM audit WHERE source = ?1 AND log = ?2 AND network = ?3 AND "
                 "length(sig) = ?4 ORDER BY seq DESC LIMIT 1",
                 CONTROL_SOURCE, log, network, mesh::AUDIT_CHECKPOINT_SIGNATURE_BYTES)
          .optional(read_integer_column<0>);
  if (!last_full) {
    return std::move(last_full.error());
  }
  const std::optional<std::int64_t>& full_at = *last_full;
  if (!full_at) {
    return mesh::AuditSignatureForm::Full;
  }
  const std::uint64_t signed_at = clamp_to_u64(*full_at);
  // A clock that went back gives 0 rather than a wrapped, huge span, and so a short signature.
  // With the interval of 60000, a span of 59999 is still short and 60000 is full.
  const std::uint64_t since = now_ms > signed_at ? now_ms - signed_at : 0;
  return since < FULL_SIGNATURE_INTERVAL_MS ? mesh::AuditSignatureForm::Short
                                            : mesh::AuditSignatureForm::Full;
}

} // namespace

std::string device_source(const proto::EndpointId& device) {
  return device.to_string();
}

std::optional<proto::EndpointId> source_device(std::string_view source) {
  // Checked before parsing, so that no text of another length reaches the parser, whatever other
  // forms it may accept.
  if (source.size() != 64) {
    return std::nullopt;
  }
  base::Result<proto::EndpointId> id = proto::EndpointId::parse(base::ascii_lower(source));
  if (!id) {
    return std::nullopt;
  }
  return *id;
}

base::Result<void> insert_activity_row(SqliteConnection& conn, std::string_view network,
                                       std::string_view source,
                                       const std::optional<std::string>& source_name,
                                       const std::optional<ActivityPeer>& peer,
                                       const proto::SignedRecord& signed_record, bool chain_ok,
                                       std::uint64_t stored_ms) {
  // Encodes once and hands the bytes to the overload below, which uses the same bytes for the row
  // and for the head.
  base::Result<base::Bytes> encoded = encode_audit_record(signed_record.record);
  if (!encoded) {
    return std::move(encoded.error());
  }
  return insert_activity_row(conn, network, source, source_name, peer, signed_record, *encoded,
                             chain_ok, stored_ms);
}

base::Result<void> insert_activity_row(SqliteConnection& conn, std::string_view network,
                                       std::string_view source,
                                       const std::optional<std::string>& source_name,
                                       const std::optional<ActivityPeer>& peer,
                                       const proto::SignedRecord& signed_record,
                                       base::ByteView encoded, bool chain_ok,
                                       std::uint64_t stored_ms) {
  const proto::AuditRecord& record = signed_record.record;
  // These are views into `peer`, which outlives the statement below. Both stay empty without a
  // peer, and the user alone stays empty for a device without an e-mail.
  std::optional<std::string_view> peer_name;
  std::optional<std::string_view> peer_user;
  if (peer) {
    peer_name = peer->name;
    if (peer->user_email) {
      peer_user = *peer->user_email;
    }
  }
  base::Result<void> inserted =
      conn.query("INSERT INTO audit (network, source, source_name, peer_name, peer_user, "
                 "time_ms, record, chain_ok, log, seq, sig, stored_ms) "
                 "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)",
                 network, source, source_name, peer_name, peer_user, record.time_ms, encoded,
                 chain_ok, record.log, record.seq, base::ByteView(signed_record.sig), stored_ms)
          .execute();
  // A failed insert must not move the head, or the next record would link to one that was never
  // stored.
  if (!inserted || source != CONTROL_SOURCE) {
    return inserted;
  }
  // The source "control" is shared by all networks, so the head's key carries the network: network
  // "n1" has its head under "control:n1". The upsert covers both the first record and later ones.
  return conn
      .query("INSERT INTO audit_heads (source, record) VALUES (?1, ?2) "
             "ON CONFLICT (source) DO UPDATE SET record = excluded.record",
             fmt::format("{}{}", CONTROL_HEAD_PREFIX, network), encoded)
      .execute();
}

base::Result<std::optional<proto::AuditRecord>>
last_activity_record(SqliteConnection& conn, std::string_view network, std::string_view source) {
  // Ordered by id, so by insertion rather than by the record's own time or `seq`, which may start
  // over in a new log.
  base::Result<std::optional<base::Bytes>> newest =
      conn.query("SELECT record FROM audit WHERE source = ?1 ORDER BY id DESC LIMIT 1", source)
          .optional(read_bytes_column<0>);
  if (!newest) {
    return std::move(newest.error());
  }
  if (const std::optional<base::Bytes>& bytes = *newest; bytes) {
    base::Result<proto::AuditRecord> record = decode_audit_record(*bytes);
    // Undecodable bytes end the search here. The cut is not tried instead, as it stands for a
    // record older than the rows still stored.
    if (!record) {
      return std::nullopt;
    }
    return std::move(*record);
  }
  // Reached when the source has no rows left, for example after pruning removed them all; the cut
  // then still tells where the chain goes on.
  return decoded_record(conn.query(
      "SELECT record FROM audit_cuts WHERE network = ?1 AND source = ?2", network, source));
}

base::Result<void> append_control_activity(SqliteConnection& conn, std::string_view network,
                                           const proto::Device* acting, std::string_view text,
                                           std::uint64_t now_ms, const mesh::SigningKeys* signer,
                                           const RandomSource& random) {
  base::Result<std::optional<proto::AuditRecord>> head =
      decoded_record(conn.query("SELECT record FROM audit_heads WHERE source = ?1",
                                fmt::format("{}{}", CONTROL_HEAD_PREFIX, network)));
  if (!head) {
    return std::move(head.error());
  }

  proto::SignedRecord signed_record;
  proto::AuditRecord& record = signed_record.record;
  // The next record stays in the head's log, counts one up and carries the head's hash: after seq
  // 41 comes seq 42, with `prev` the hash of 41. A new log starts at seq 1 and leaves `prev` at
  // its default.
  if (const std::optional<proto::AuditRecord>& last = *head; last) {
    record.log = last->log;
    record.seq = last->seq + 1;
    record.prev = proto::hash_audit_record(*last);
  } else {
    base::Result<std::uint64_t> log = new_log_id(random);
    if (!log) {
      return std::move(log.error());
    }
    record.log = *log;
    record.seq = 1;
  }
  record.time_ms = now_ms;
  if (acting != nullptr) {
    record.peer = acting->id;
  }
  record.event.value = proto::AuditEvent::Control{std::string(text)};

  // The signature is made over the finished record, so no field of it may change after this point.
  // Without a signer the record is stored with `sig` as constructed.
  if (signer != nullptr) {
    // Asked before the insert, so that only earlier records of the log are counted.
    base::Result<mesh::AuditSignatureForm> form = signature_form(conn, network, record.log, now_ms);
    if (!form) {
      return std::move(form.error());
    }
    base::Result<std::vector<std::uint8_t>> sig =
        mesh::sign_activity_record(*signer, record, *form);
    if (!sig) {
      return StoreError::invalid(std::string(SIGNING_AUDIT), std::move(sig.error())).to_error();
    }
    signed_record.sig = std::move(*sig);
  }

  std::optional<ActivityPeer> peer;
  if (acting != nullptr) {
    peer = ActivityPeer{acting->name, acting->user};
  }
  // `chain_ok` is true because the link was made from the head just above. The same `now_ms`
  // serves as the record's time and its storing time, the latter being what pruning goes by.
  return insert_activity_row(conn, network, CONTROL_SOURCE, std::nullopt, peer, signed_record, true,
                             now_ms);
}

} // namespace quorvel::control::detail
