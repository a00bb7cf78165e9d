/*
 * Checks signed audit records one entry at a time and gathers the problems found. Entries of one
 * source must arrive oldest first, because AuditCheck keeps the last accepted record of each
 * source and the next one is compared with it. An entry passes the writer, signature and key
 * checks before it is compared with the chain, and a refused entry never becomes the last record.
 * A source that does not begin at its first record is set aside in open_starts, to be judged once
 * the whole log has been read.
 */
#include "quorvel/mesh/audit/audit_check.h"

#include "quorvel/mesh/audit/audit_signature.h"
#include "quorvel/mesh/rules/check_code.h"
#include "quorvel/mesh/rules/rules_hashes.h"

#include "quorvel/proto/audit_text.h"

#include <fmt/format.h>

#include <limits>

namespace quorvel::mesh {
namespace {

using crypto::ED25519_SIGNATURE_BYTES;
using crypto::ML_DSA_65_SIGNATURE_BYTES;

// The carried ML-DSA-65 public key of a checkpoint's valid signature part.
std::optional<base::ByteView> checkpoint_pq_key(const proto::SignedRecord& signed_record) {
  const base::ByteView sig = signed_record.sig;
  if (sig.size() != AUDIT_CHECKPOINT_SIGNATURE_BYTES) {
    return std::nullopt;
  }
  // The key is the tail of the long form, after the Ed25519 and ML-DSA-65 signatures. The view
  // points into the record's own bytes and is valid only as long as they are.
  return sig.subspan(ED25519_SIGNATURE_BYTES + ML_DSA_65_SIGNATURE_BYTES);
}

// Why a checkpoint's key is not the one it should be, or nothing.
std::optional<std::string_view> pq_key_problem(const AuditCheck& check, AuditSource& source,
                                               const proto::EndpointId& key,
                                               base::ByteView pq_key) {
  const Bytes32 digest = pq_key_digest(pq_key);
  // A digest listed in the rules is compared first. A key without one passes here and is held only
  // to the digest its source showed earlier.
  if (const auto recorded = check.rules_pq_digests.find(key);
      recorded != check.rules_pq_digests.end() && recorded->second != digest) {
    return AUDIT_PQ_KEY_NOT_IN_RULES;
  }
  if (source.pq_digest && *source.pq_digest != digest) {
    return AUDIT_PQ_KEY_CHANGED;
  }
  // Reached only by an accepted key, so the first accepted checkpoint fixes the digest that later
  // ones must match.
  source.pq_digest = digest;
  return std::nullopt;
}

// Returns nothing when the record follows the last accepted one. With last seq 7, a record with
// seq 8 and the matching hash passes; seq 8 with another hash, or seq 5, does not chain; seq 11
// reports 8 to 10 as missing.
std::optional<std::string> chain_problem(const AuditSource& source,
                                         const proto::AuditRecord& record) {
  // The entry before this one was refused and already reported, so the first good record after it
  // is not compared; otherwise one bad entry would give two problems.
  if (source.broken) {
    return std::nullopt;
  }
  if (!source.last) {
    if (record.seq != 1 || record.prev != std::array<std::uint8_t, 32>{}) {
      return std::string(AUDIT_LOG_NOT_FROM_START);
    }
    return std::nullopt;
  }
  const proto::AuditRecord& last = source.last->record;
  if (record.log != last.log) {
    return std::string(AUDIT_NEW_LOG);
  }
  // A last `seq` at the top of its range has no successor, so nothing continues it.
  const bool has_next = last.seq != std::numeric_limits<std::uint64_t>::max();
  if (has_next && record.seq == last.seq + 1 && record.prev == source.last->hash) {
    return std::nullopt;
  }
  if (!has_next || record.seq <= last.seq + 1) {
    return std::string(AUDIT_DOES_NOT_CHAIN);
  }
  return fmt::format(fmt::runtime(AUDIT_RECORDS_MISSING), last.seq + 1, record.seq - 1);
}

// Ends the source's current run of good records, if it has one going.
void end_run(AuditSource& source) {
  // A trailing 0 stands for a run that is open but has no records yet. Testing for it keeps
  // several refused entries in a row from adding several zeros.
  if (!source.good_runs.empty() && source.good_runs.back() != 0) {
    source.good_runs.push_back(0);
  }
}

} // namespace

std::string audit_source_name(const proto::AuditEntry& entry) {
  if (entry.source) {
    return *entry.source;
  }
  if (!entry.source_id) {
    return std::string(proto::CONTROL_CHAIN_SOURCE);
  }
  return format_check_code(entry.source_id->bytes());
}

void verify_audit_entries(AuditCheck& check, const proto::AuditEntry& entry) {
  const proto::AuditRecord& record = entry.signed_record.record;
  const auto problem_of = [&](std::string text) {
    return AuditProblem{audit_source_name(entry), std::move(text), entry.id, record.seq,
                        record.time_ms};
  };

  ++check.records;
  // Creates the state when a source is first seen. An empty source id stands for the control
  // chain, which is checked with control_key.
  AuditSource& source = check.sources[entry.source_id];
  ++source.records;
  if (source.name.empty()) {
    source.name = audit_source_name(entry);
  }

  const proto::EndpointId& key = entry.source_id ? *entry.source_id : check.control_key;
  // The key is parsed once per source. If its bytes do not parse, source.key stays empty and every
  // entry of that source fails the signature check.
  if (!source.key_read) {
    source.key_read = true;
    if (auto read = crypto::Ed25519PublicKey::from_bytes(key.bytes())) {
      source.key = std::move(*read);
    }
  }
  const auto hash = proto::hash_audit_record(record);
  const bool signed_ok = writer_named_by_rules(entry, check.rules_machines) && source.key &&
                         verify_activity_signature(*source.key, hash, entry.signed_record.sig);
  const std::optional<base::ByteView> pq_key = checkpoint_pq_key(entry.signed_record);
  std::optional<std::string_view> refused;
  if (!signed_ok) {
    refused = AUDIT_SIGNATURE_FAILS;
  } else if (pq_key) {
    refused = pq_key_problem(check, source, key, *pq_key);
  }
  if (refused) {
    // source.last is left alone here, so it still names the last good record while the broken flag
    // excuses the next one from the chain check.
    source.broken = true;
    end_run(source);
    check.problems.push_back(problem_of(std::string(*refused)));
    return;
  }

  // Both this flag and the chain check need the previous value of source.last, so they come before
  // it is replaced.
  const bool first_in_view = !source.last;
  std::optional<std::string> chained = chain_problem(source, record);
  source.last = AuditSource::Last{record, hash};
  source.broken = false;
  // A break in the chain opens a new run, as a refusal does. Three good records, one refused and
  // two more good ones give runs of 3 and 2.
  if (chained || source.good_runs.empty()) {
    source.good_runs.push_back(0);
  }
  ++source.good_runs.back();

  // A checkpoint restarts the interval, and a record of the same log that comes
  // AUDIT_CHECKPOINT_DUE_MS or more after it without being one is a problem. The test for a later
  // time comes before the subtraction because the times are unsigned and would wrap if a record's
  // time went back.
  std::optional<std::string> checkpoint_missing;
  if (pq_key) {
    source.checkpoint = AuditSource::Checkpoint{record.log, record.time_ms};
  } else if (source.checkpoint && source.checkpoint->log == record.log &&
             record.time_ms > source.checkpoint->time_ms &&
             record.time_ms - source.checkpoint->time_ms >= AUDIT_CHECKPOINT_DUE_MS) {
    checkpoint_missing = std::string(AUDIT_CHECKPOINT_MISSING);
    // The next such problem comes at most once per interval of records.
    source.checkpoint->time_ms = record.time_ms;
  }

  // Log, seq and hash must all match before an expected link is struck off. Links left over at the
  // end are heads that the log no longer showed.
  if (const auto link = check.expected_links.find(entry.source_id);
      link != check.expected_links.end() && link->second.log == record.log &&
      link->second.seq == record.seq && link->second.hash == hash) {
    check.expected_links.erase(link);
  }

  const bool clean = !chained && !checkpoint_missing;
  const auto* control = std::get_if<proto::AuditEvent::Control>(&record.event.value);
  // The first visible control record may supply a note despite a chain problem, since a log whose
  // older records were removed starts late. A later note replaces an earlier one.
  if (!entry.source_id && control != nullptr && (clean || first_in_view) &&
      check.read_removed_note) {
    if (auto note = check.read_removed_note(control->action)) {
      check.removed_note = std::move(note);
      check.removed_note_time_ms = record.time_ms;
    }
  }

  if (chained) {
    if (first_in_view) {
      check.open_starts.push_back({entry.source_id, problem_of(std::move(*chained)), record});
    } else {
      check.problems.push_back(problem_of(std::move(*chained)));
    }
  }
  if (checkpoint_missing) {
    check.problems.push_back(problem_of(std::move(*checkpoint_missing)));
  }
}

} // namespace quorvel::mesh
