#pragma once
// Checking the audit records of a network as they arrive from the control plane, which could
// drop or change them: each record's signature, the post-quantum key of its checkpoints, and
// whether it continues the hash chain of its source.
//
// The activity view feeds every entry it receives, in the order received, into one running
// `AuditCheck` and reads the problems afterwards. A chain is only recognised when the records
// of each source come in the order of their logs. Problems never stop the check: a source
// whose signature failed starts again with its next good entry.
//
// A record's signature part is either the source's Ed25519 signature (64 bytes) or, at a
// checkpoint, that signature, an ML-DSA-65 signature of the same message and the ML-DSA-65
// public key (64 + 3309 + 1952 bytes). The control plane signs its own records with its key.

#include "quorvel/mesh/audit/audit_signature.h"
#include "quorvel/mesh/rules/rules_document.h"

#include "quorvel/proto/audit_record.h"
#include "quorvel/proto/device.h"

#include "quorvel/crypto/ed25519.h"
#include "quorvel/crypto/ml_dsa.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::mesh {

// A record without a post-quantum signature this long after its log's last checkpoint shows
// that checkpoints may have been cut off.
inline constexpr std::uint64_t AUDIT_CHECKPOINT_DUE_MS = 60000;

inline constexpr std::string_view AUDIT_SIGNATURE_FAILS = "the signature does not verify";
inline constexpr std::string_view AUDIT_PQ_KEY_NOT_IN_RULES =
    "the post-quantum signature is by another key than the rules record";
inline constexpr std::string_view AUDIT_PQ_KEY_CHANGED =
    "the post-quantum signature is by another key than earlier ones from here";
inline constexpr std::string_view AUDIT_LOG_NOT_FROM_START =
    "the log does not start at its first record";
inline constexpr std::string_view AUDIT_DOES_NOT_CHAIN = "does not chain to the record before it";
// The first and the last missing `seq`.
inline constexpr std::string_view AUDIT_RECORDS_MISSING = "records {}..{} are missing";
inline constexpr std::string_view AUDIT_NEW_LOG =
    "a new log starts here (the machine lost its log file?)";
inline constexpr std::string_view AUDIT_CHECKPOINT_MISSING =
    "a checkpoint was due here, and the record has no post-quantum signature: it may have "
    "been cut off";

// A source of records: a machine by its id, or none for the control plane itself.
using AuditSourceId = std::optional<proto::EndpointId>;

struct AuditProblem {
  // The entry's source name, or "control" for the control plane's own records.
  std::string source;
  std::string text;
  // The entry's `id`, and its record's `seq` and `time_ms`.
  std::uint64_t entry = 0;
  std::uint64_t seq = 0;
  std::uint64_t time_ms = 0;

  friend bool operator==(const AuditProblem&, const AuditProblem&) = default;
};

// The control plane's note that activity before some time was removed.
struct RemovedActivityNote {
  // Activity stored before this time was removed, in milliseconds since 1970.
  std::uint64_t before_ms = 0;
  // The note as written, with the chain heads at which each source's chain goes on.
  std::string text;

  friend bool operator==(const RemovedActivityNote&, const RemovedActivityNote&) = default;
};

// Reads the note at the end of the `action` of a control-plane `Control` event; none when it
// carries none. The activity view supplies it.
using RemovedNoteReader =
    std::function<std::optional<RemovedActivityNote>(std::string_view action)>;

// Where a source's chain continues after records that were removed: a record of this `log`
// and `seq` whose hash is `hash`. The newest record of each log at a whole-log check is kept as
// one for the next check, with its writer's name and time.
struct ExpectedLink {
  std::uint64_t log = 0;
  std::uint64_t seq = 0;
  std::array<std::uint8_t, 32> hash{};
  std::string source;
  std::uint64_t time_ms = 0;

  friend bool operator==(const ExpectedLink&, const ExpectedLink&) = default;
};

// What the check knows of one source.
struct AuditSource {
  struct Last {
    proto::AuditRecord record;
    // `hash_audit_record` of `record`.
    std::array<std::uint8_t, 32> hash{};
  };
  struct Checkpoint {
    std::uint64_t log = 0;
    // Of the checkpoint, or of the record where a missing one was last reported.
    std::uint64_t time_ms = 0;
  };

  // The name problems show it by (`audit_source_name`).
  std::string name;
  // Its signing key, read once; none when its id is no key.
  std::optional<crypto::Ed25519PublicKey> key;
  bool key_read = false;
  // Entries of the source, including those that failed.
  std::uint64_t records = 0;
  // The last entry's signature failed; the next good one starts a new chain.
  bool broken = false;
  // The last record taken into the chain.
  std::optional<Last> last;
  // The digest of the first post-quantum key seen from the source.
  std::optional<Bytes32> pq_digest;
  std::optional<Checkpoint> checkpoint;
  // Lengths of the runs of records taken without a problem, oldest first, the current last.
  std::vector<std::uint64_t> good_runs;
};

// A source whose first record in view is not the first of its log, with that problem; the
// view judges it once it has every page.
struct OpenStart {
  AuditSourceId source;
  AuditProblem problem;
  proto::AuditRecord record;

  friend bool operator==(const OpenStart&, const OpenStart&) = default;
};

// The running check of one view. The view sets the fields under "given" before the first
// entry and may add expected links at any time; `verify_audit_entries` changes the rest.
struct AuditCheck {
  // Given: the key that the control plane signs its own records with.
  proto::EndpointId control_key;
  // Given: the post-quantum key digests that the signed rules record, by device; empty when
  // the network's rules are not signed.
  std::map<proto::EndpointId, Bytes32> rules_pq_digests;
  // Given: reads the control plane's notes of removed activity.
  RemovedNoteReader read_removed_note;
  // Given: links that a matching record takes out, at most one per source.
  std::map<AuditSourceId, ExpectedLink> expected_links;
  // Given: the machines of the network's signed rules; none when the rules are not signed.
  std::optional<RulesMachineIds> rules_machines;
  // Given: when the check began, milliseconds since 1970.
  std::uint64_t started_ms = 0;

  // In the order found.
  std::vector<AuditProblem> problems;
  std::vector<OpenStart> open_starts;
  // Entries taken, including those that failed.
  std::uint64_t records = 0;
  std::map<AuditSourceId, AuditSource> sources;
  // The newest note of removed activity, and the time of the record that carried it.
  std::optional<RemovedActivityNote> removed_note;
  std::uint64_t removed_note_time_ms = 0;
};

// Takes one entry into `check`; never fails, every problem is recorded.
void verify_audit_entries(AuditCheck& check, const proto::AuditEntry& entry);

// The name under which problems show an entry's source: its source name; "control" for the
// control plane's own records; the check code of the machine's id when it came without one.
std::string audit_source_name(const proto::AuditEntry& entry);

} // namespace quorvel::mesh
