#pragma once
// Values the store keeps inside columns of `control.db`, and the texts made from them.
//
//     audit.record, audit_heads.record, audit_cuts.record   an `AuditRecord` in the compact
//                                                            encoding; its signature apart,
//                                                            in audit.sig
//     networks.update_channel                                "dev" or "stable"
//     a person side of a rule from signed rules              "#" and the person's number
//
// After old activity is removed, the control plane's note of it ends in the bracket that lets
// a reader of hash chains continue each source's chain past the cut:
//
//     removed 5 activity record(s) stored before 1970-01-02 00:00:00 UTC: activity is kept for
//     30 days [removed before 86400000; <source> <log> <seq> <hash>; ...]

#include "quorvel/control/store/store_error.h"

#include "quorvel/mesh/rules/rules_document.h"
#include "quorvel/proto/audit_record.h"
#include "quorvel/proto/control_request.h"
#include "quorvel/proto/signed_rules.h"

#include "quorvel/base/bytes.h"
#include "quorvel/base/error.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quorvel::control {

// The `Invalid` text of a record that does not encode; the encoder's failure is its cause.
inline constexpr std::string_view ENCODING_AUDIT = "encoding audit";
// Completed as "a part of the signed rules cannot be read", with one of the parts below.
inline constexpr std::string_view SIGNED_RULES_UNREADABLE = "{} of the signed rules cannot be read";
inline constexpr std::string_view A_PART = "a part";
inline constexpr std::string_view THE_NEWEST_VERSION = "the newest version";
inline constexpr std::string_view A_VERSION = "a version";
inline constexpr std::string_view A_PROOF = "a proof";
inline constexpr std::string_view A_PQ_SIGNATURE = "a post-quantum signature";
inline constexpr std::string_view A_PQ_KEY = "a post-quantum key";
inline constexpr std::string_view THE_DOCUMENT = "the document";
inline constexpr std::string_view THE_LIST_OF_PEOPLE = "the list of people";

// The `Invalid` error "{what} of the signed rules cannot be read".
StoreError signed_rules_unreadable(std::string_view what);

// A stored activity record. Fails on bytes that do not follow the compact encoding (an event
// index above 27, an option byte other than 0 or 1, an early end); bytes after the record are
// ignored. Readers treat a record that fails as an absent row.
base::Result<proto::AuditRecord> decode_audit_record(base::ByteView bytes);
// A record as a device hands it in: the record, then its signature.
base::Result<proto::SignedRecord> decode_signed_record(base::ByteView bytes);
// The bytes of `audit.record`; `Invalid` `ENCODING_AUDIT` with the encoder's failure beneath.
base::Result<base::Bytes> encode_audit_record(const proto::AuditRecord& record);

// One row of `audit_cuts`: a source ("control" or a device id as 64 lower-case hex digits) and
// the newest of its records that were removed.
struct ActivityCut {
  std::string source;
  base::Bytes record;
};

// The note of a removal of `removed` records stored before `cut_ms`, with `days` kept. The cuts
// are listed by source in text order; a cut whose source is neither "control" nor 64 hex
// digits, or whose record does not decode, is left out.
std::string describe_activity_cuts(std::span<const ActivityCut> cuts, std::uint64_t removed,
                                   std::uint64_t days, std::uint64_t cut_ms);

// "stable" or "dev", after trimming white space and lowering ASCII letters; none for any other
// text (callers read none as `Dev`).
std::optional<proto::UpdateChannel> parse_update_channel(std::string_view text);

// The person of a rule side as people see it: "#" and a number (an optional "+" between them,
// decimal digits only, fitting 32 bits) becomes the e-mail of the directory entry with that
// number; any other text, and a number the directory lacks, stays as it is.
std::string person_side_text(std::string_view person, const mesh::Directory& directory);

// Encodes one part of a network's signed rules for its row; `Invalid` "a part of the signed
// rules cannot be read" when the part does not encode.
base::Result<base::Bytes> encode_signed_rules_part(const proto::SignedHeader& header);
base::Result<base::Bytes> encode_signed_rules_part(const proto::Seal& seal);
base::Result<base::Bytes> encode_signed_rules_part(const proto::Claim& claim);
base::Result<base::Bytes> encode_signed_rules_part(const proto::Binding& binding);

} // namespace quorvel::control
