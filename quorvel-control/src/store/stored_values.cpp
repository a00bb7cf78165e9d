/*
 * Converts between stored values and the forms the program works with: audit records and parts of
 * signed rules to and from bytes, and a channel word or a person reference to its meaning. It also
 * writes the text that describes a removal of old activity, with the chain head decoded from each
 * cut. Parsers return none or the original text for input they don't recognise, while encoders
 * report a `StoreError` inside the `base::Error`.
 */
#include "quorvel/control/store/stored_values.h"

#include "quorvel/proto/audit_text.h"
#include "quorvel/proto/codec.h"
#include "quorvel/proto/dns_names.h"
#include "quorvel/proto/typed_text.h"

#include "quorvel/base/ascii_text.h"
#include "quorvel/base/hex.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <vector>

namespace quorvel::control {
namespace {

// The head of the last record a cut holds, or none when the source or the record can't be read.
// For the control chain `head.machine` keeps its default; any other source must be a 64-character
// endpoint id. The hash is computed from the decoded record.
std::optional<proto::ChainHead> chain_head_of(const ActivityCut& cut) {
  proto::ChainHead head;
  if (cut.source != proto::CONTROL_CHAIN_SOURCE) {
    if (cut.source.size() != 64) {
      return std::nullopt;
    }
    base::Result<proto::EndpointId> machine = proto::EndpointId::parse(cut.source);
    if (!machine) {
      return std::nullopt;
    }
    head.machine = *machine;
  }
  base::Result<proto::AuditRecord> record = decode_audit_record(cut.record);
  if (!record) {
    return std::nullopt;
  }
  head.log = record->log;
  head.seq = record->seq;
  head.hash = proto::hash_audit_record(*record);
  return head;
}

template <class Part> base::Result<base::Bytes> encode_part(const Part& part) {
  base::Result<base::Bytes> bytes = proto::encode(part);
  if (!bytes) {
    // The encoder's own error is dropped here, unlike in `encode_audit_record`, which keeps it as
    // the cause.
    return signed_rules_unreadable(A_PART).to_error();
  }
  return std::move(*bytes);
}

} // namespace

base::Result<proto::AuditRecord> decode_audit_record(base::ByteView bytes) {
  return proto::decode<proto::AuditRecord>(bytes);
}

base::Result<proto::SignedRecord> decode_signed_record(base::ByteView bytes) {
  return proto::decode<proto::SignedRecord>(bytes);
}

base::Result<base::Bytes> encode_audit_record(const proto::AuditRecord& record) {
  base::Result<base::Bytes> bytes = proto::encode(record);
  if (!bytes) {
    return StoreError::invalid(std::string(ENCODING_AUDIT), std::move(bytes.error())).to_error();
  }
  return std::move(*bytes);
}

// The text ends in a bracket such as `[removed before 1000; head; head]`, ordered by source so
// that the order of `cuts` doesn't matter. A cut without a readable head is left out silently, and
// with no heads the bracket holds only the time.
std::string describe_activity_cuts(std::span<const ActivityCut> cuts, std::uint64_t removed,
                                   std::uint64_t days, std::uint64_t cut_ms) {
  std::string text = proto::removed_records_text(removed, cut_ms, days);
  text += fmt::format(" [removed before {}", cut_ms);
  std::vector<const ActivityCut*> sorted;
  for (const ActivityCut& cut : cuts) {
    sorted.push_back(&cut);
  }
  // A network has one cut per source, so the order is total.
  std::sort(sorted.begin(), sorted.end(),
            [](const ActivityCut* a, const ActivityCut* b) { return a->source < b->source; });
  for (const ActivityCut* cut : sorted) {
    if (std::optional<proto::ChainHead> head = chain_head_of(*cut)) {
      text += "; " + proto::to_string(*head);
    }
  }
  text += "]";
  return text;
}

std::optional<proto::UpdateChannel> parse_update_channel(std::string_view text) {
  // Case and surrounding white space don't count: " Dev " gives `Dev`, while an empty word gives
  // none.
  const std::string word = base::ascii_lower(proto::trim_white_space(text));
  if (word == "stable") {
    return proto::UpdateChannel::Stable;
  }
  if (word == "dev") {
    return proto::UpdateChannel::Dev;
  }
  return std::nullopt;
}

// Replaces a `#number` reference with the email of the first directory entry that has the number:
// `#7`, `#+7` and `#007` all look up 7. Anything else, an unknown number included, comes back
// unchanged with its `#`.
std::string person_side_text(std::string_view person, const mesh::Directory& directory) {
  std::string_view digits = person;
  if (!digits.starts_with('#')) {
    return std::string(person);
  }
  digits.remove_prefix(1);
  // `std::from_chars` takes no plus sign, so it is removed first.
  if (digits.starts_with('+')) {
    digits.remove_prefix(1);
  }
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::string(person);
  }
  std::uint32_t number = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  // A number past 32 bits, such as `#4294967296`, fails here and is returned as written.
  if (error != std::errc() || end != digits.data() + digits.size()) {
    return std::string(person);
  }
  for (const mesh::Entry& entry : directory.people) {
    if (entry.number == number) {
      return entry.email;
    }
  }
  return std::string(person);
}

StoreError signed_rules_unreadable(std::string_view what) {
  return StoreError::invalid(fmt::format(fmt::runtime(SIGNED_RULES_UNREADABLE), what));
}

base::Result<base::Bytes> encode_signed_rules_part(const proto::SignedHeader& header) {
  return encode_part(header);
}

base::Result<base::Bytes> encode_signed_rules_part(const proto::Seal& seal) {
  return encode_part(seal);
}

base::Result<base::Bytes> encode_signed_rules_part(const proto::Claim& claim) {
  return encode_part(claim);
}

base::Result<base::Bytes> encode_signed_rules_part(const proto::Binding& binding) {
  return encode_part(binding);
}

} // namespace quorvel::control
