/*
 * Turns the known rules into an editable draft and the edited draft into a signed version.
 * Beginning a draft copies document and directory and takes in the waiting claims; edits then
 * change the copy; signing prunes, encodes, checks, signs and seals it. The known rules are read
 * but not altered on the way. The remaining functions are shared by the edits: they find members
 * and people, hand out numbers, host numbers and names, and record post-quantum keys.
 */
#include "quorvel/mesh/rules/draft/rules_draft.h"

#include "quorvel/mesh/rules/member_devices.h"
#include "quorvel/mesh/rules/rule_sides.h"
#include "quorvel/mesh/rules/rule_text.h"
#include "quorvel/mesh/rules/rules_check.h"
#include "quorvel/mesh/rules/rules_hashes.h"
#include "quorvel/mesh/rules/rules_join.h"
#include "quorvel/proto/typed_text.h"

#include "quorvel/base/hex.h"

#include "quorvel/base/saturating.h"
#include "rules/refusal.h"

#include <algorithm>
#include <limits>
#include <unordered_set>
#include <variant>

namespace quorvel::mesh {
namespace {

using base::saturating_add;
using base::U64_MAX;

bool has_member(const Document& document, const EndpointId& id) {
  return std::any_of(document.devices.begin(), document.devices.end(),
                     [&](const Member& member) { return member.id == id; });
}

// A member without a host number equals no number, so it does not count as using one.
bool host_is_used(std::span<const Member> members, std::uint16_t host) {
  return std::any_of(members.begin(), members.end(),
                     [host](const Member& member) { return member.host == host; });
}

// Spends what a claim that is signed in used up, so it cannot bring in another device.
void spend_claim_proof(Document& document, const proto::ClaimProof& proof) {
  if (const auto* ticket = std::get_if<proto::ClaimProof::Ticket>(&proof.value)) {
    // A reusable invitation takes further devices.
    std::erase_if(document.invites, [&](const Invite& invite) {
      return invite.key == ticket->key && !invite.reusable;
    });
  } else if (const auto* pass = std::get_if<proto::ClaimProof::Pass>(&proof.value)) {
    // A pass is recorded once, together with its end, which later tells pruning when the record
    // can go.
    const bool spent =
        std::any_of(document.spent_passes.begin(), document.spent_passes.end(),
                    [&](const SpentPass& spent) { return spent.key == pass->pass.key; });
    if (!spent) {
      document.spent_passes.push_back({pass->pass.key, pass->pass.until_ms});
    }
  }
}

// Drops records whose end lies far enough back. Sums saturate, so a huge end time means "kept"
// instead of wrapping to a small number. Invitations without an end stay.
void prune_ended_entries(Document& document, std::uint64_t now) {
  std::erase_if(document.invites, [now](const Invite& invite) {
    return invite.until_ms && saturating_add(*invite.until_ms, ENDED_INVITE_KEPT_MS) <= now;
  });
  // The join checks compare removals with the `since` of open invitations, so a removal stays
  // while an invitation older than it is open.
  std::uint64_t oldest_since = U64_MAX;
  // With no invitation left, `oldest_since` stays at the largest value and age alone decides. With
  // the oldest invitation since version 5, a removal numbered 4 may go once it is old enough,
  // while one numbered 5 or 7 stays. Invitations are pruned first so that ended ones hold nothing
  // back.
  for (const Invite& invite : document.invites) {
    oldest_since = std::min(oldest_since, invite.since);
  }
  std::erase_if(document.removed, [&](const Removed& removed) {
    return removed.number < oldest_since &&
           saturating_add(removed.time_ms, REMOVED_DEVICE_KEPT_MS) <= now;
  });
  std::erase_if(document.spent_passes, [now](const SpentPass& spent) {
    return saturating_add(spent.until_ms, SPENT_PASS_KEPT_MS) <= now;
  });
}

// The post-quantum checks of the signing keys against what the rules before record.
base::Result<void> check_signing_pq_key(const Known& known, const SigningKeys& keys) {
  if (!known.pq) {
    return {};
  }
  const Bytes32 digest = keys.pq_digest();
  const std::vector<EndpointId>& signers = known.newest().header.signers;
  // A signer's device must already have a digest on record, and it must match the key at hand.
  // Signing with a key unknown to the rules before would yield a seal they give no ground to
  // accept.
  if (std::find(signers.begin(), signers.end(), keys.id()) != signers.end()) {
    const auto recorded = std::find_if(known.pq->devices.begin(), known.pq->devices.end(),
                                       [&](const auto& key) { return key.device == keys.id(); });
    if (recorded == known.pq->devices.end()) {
      return detail::refusal(NO_PQ_KEY_RECORDED_YET);
    }
    if (recorded->digest != digest) {
      return detail::refusal(OTHER_PQ_KEY_RECORDED);
    }
    return {};
  }
  // The recovery key.
  if (known.pq->recovery && *known.pq->recovery != digest) {
    return detail::refusal(OTHER_PQ_KEY_RECORDED);
  }
  return {};
}

} // namespace

// Needs the directory, because edits and signing work on people as well as on the document. The
// draft gets the number after the newest version, and `now` becomes its time for every later step.
base::Result<RulesDraft> begin_rules_draft(const Known& known, const EndpointId& device,
                                           std::uint64_t now) {
  if (!known.directory) {
    return detail::refusal(NO_PEOPLE_LIST_YET);
  }
  const proto::Header& newest = known.newest().header;
  RulesDraft draft{known.document, *known.directory, saturating_add(newest.number, 1), now,
                   device,         std::nullopt};
  // The recovery key is carried over from the newest header, with its post-quantum digest if there
  // is one. Signing writes both from the draft, so without this a new version would lose them.
  if (newest.recovery) {
    draft.recovery = DraftRecovery{*newest.recovery, known.document.pq ? known.document.pq->recovery
                                                                       : std::optional<Bytes32>{}};
  }
  Document& document = draft.document;
  // Claims are selected against the known document, not the draft, so entries added in this loop
  // do not affect the selection.
  for (TakenClaim& taken :
       select_claims_for_draft(known.document, newest.number, known.claims, now)) {
    spend_claim_proof(document, taken.claim.proof);
    // A claim by a device that is already a member replaces its entry as it stands, without a new
    // name or host number.
    const auto member = std::find_if(document.devices.begin(), document.devices.end(),
                                     [&](const Member& m) { return m.id == taken.entry.id; });
    if (member != document.devices.end()) {
      *member = std::move(taken.entry);
      continue;
    }
    Member entry = std::move(taken.entry);
    // Name and host number are chosen against the draft as filled so far, so two claims wishing
    // for "phone" in one draft end up as "phone" and "phone-2". If no host number is free, the
    // entry has none.
    entry.name = make_unique_device_name(draft, entry.name);
    if (!entry.host || host_is_used(document.devices, *entry.host)) {
      entry.host = pick_free_host_number(document.devices);
    }
    document.devices.push_back(std::move(entry));
  }
  return draft;
}

// Returns no version when nothing changed, and an error when the draft would not pass the checks
// on reading. `known` is null when there is no version before, and then the header has no hash of
// a predecessor. The draft is taken by value, since pruning and the directory digest alter it.
base::Result<std::optional<SealedVersion>> sign_rules_draft(RulesDraft draft, const Known* known,
                                                            const SigningKeys& keys) {
  Document& document = draft.document;
  // Set before the comparison below, so a change of the recovery digest counts as a change of the
  // document.
  if (document.pq) {
    document.pq->recovery = draft.recovery ? draft.recovery->pq : std::nullopt;
  }
  const std::optional<EndpointId> recovery =
      draft.recovery ? std::optional<EndpointId>{draft.recovery->key} : std::nullopt;
  // Before pruning: entries that merely ended are no change worth a version.
  if (known != nullptr && document == known->document && known->directory &&
      draft.directory == *known->directory && recovery == known->newest().header.recovery) {
    return std::nullopt;
  }
  prune_ended_entries(document, draft.time_ms);

  // The directory is encoded first because the document carries the digest of these exact bytes,
  // and the header in turn the digest of the document.
  auto directory_bytes = encode_directory(draft.directory);
  if (!directory_bytes) {
    return std::move(directory_bytes.error());
  }
  document.directory = directory_digest(*directory_bytes);
  // Decoding the fresh bytes puts them through the reader's own checks, so what a reader would
  // refuse is refused before it is signed.
  auto directory = decode_directory(*directory_bytes);
  if (!directory) {
    return std::move(directory.error());
  }
  if (auto fits = directory_fits_document(*directory, document); !fits) {
    return std::move(fits.error());
  }

  // The bytes of the version before, so its sections go on even where this one empties them.
  auto bytes = encode_document(document, known != nullptr
                                             ? std::optional<base::ByteView>{known->document_bytes}
                                             : std::nullopt);
  if (!bytes) {
    return std::move(bytes.error());
  }
  if (auto checked = decode_document(*bytes); !checked) {
    return std::move(checked.error());
  }

  proto::Header header;
  header.number = draft.number;
  header.document = document_digest(*bytes);
  // The signers come from the document being signed, so a device made or unmade an admin's device
  // in this draft is already counted so.
  header.signers = admins_devices(document);
  header.recovery = recovery;
  header.time_ms = draft.time_ms;
  if (known != nullptr) {
    const proto::Header& newest = known->newest().header;
    // Links this version to the one before by the hash of its header.
    header.before = hash_rules_header(newest);
    // A clock that went back still dates the version after the one before.
    header.time_ms = std::max(draft.time_ms, saturating_add(newest.time_ms, 1));
  }

  // Applies only if both a document with post-quantum data and an earlier version exist; a first
  // version has no records to compare with.
  if (document.pq && known != nullptr) {
    if (auto fits = check_signing_pq_key(*known, keys); !fits) {
      return std::move(fits.error());
    }
  }
  SealedVersion version;
  // The seal covers the signed header, so the header has to be signed and stored before it is
  // sealed.
  version.headers.push_back(sign_rules_header(keys.ed, header));
  if (const std::optional<proto::Signers> signers = document_pq_signers(document)) {
    version.seals.push_back(seal_rules_header(keys.pq, version.headers.front(), *signers));
  }
  version.document = std::move(*bytes);
  version.directory = std::move(*directory_bytes);
  return version;
}

// Adds digests of post-quantum keys for members that have none yet. A digest on record is not
// replaced, and if several are offered for one device the first wins, with the signing device's
// own ahead of the bindings. With `Leave`, a document without a post-quantum part stays without
// one.
void bind_device_pq_key(Document& document, const SigningKeys& keys, MissingPqPart missing,
                        std::span<const proto::Binding> bindings) {
  if (missing == MissingPqPart::Leave && !document.pq) {
    return;
  }
  std::vector<proto::KeyDigest> digests;
  if (has_member(document, keys.id())) {
    digests.push_back({keys.id(), keys.pq_digest()});
  }
  for (const proto::Binding& binding : bindings) {
    // Bindings of devices outside the document, or whose proof does not verify, are passed over
    // without an error.
    if (has_member(document, binding.device) && verify_binding(binding)) {
      digests.push_back({binding.device, pq_key_digest(binding.key)});
    }
  }
  if (!document.pq) {
    document.pq = PostQuantum{};
  }
  std::vector<proto::KeyDigest>& recorded = document.pq->keys;
  for (const proto::KeyDigest& digest : digests) {
    const bool has_one = std::any_of(recorded.begin(), recorded.end(),
                                     [&](const auto& key) { return key.device == digest.device; });
    if (!has_one) {
      recorded.push_back(digest);
    }
  }
  // Sorting by device makes the result independent of the order in which the bindings came.
  std::sort(recorded.begin(), recorded.end(),
            [](const auto& a, const auto& b) { return a.device < b.device; });
}

// Returns the index of the first member that fits. White space around the text is ignored. Names
// must match in case, while the text is lower-cased before it is compared with ids.
base::Result<std::size_t> find_member_by_name_or_id(std::span<const Member> members,
                                                    std::string_view text) {
  const std::string_view trimmed = proto::trim_white_space(text);
  const std::string lower = proto::to_lower_text(trimmed);
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (members[i].name == trimmed || members[i].id.to_string() == lower) {
      return i;
    }
  }
  return detail::typed_refusal(DEVICE_NAMED_NOT_FOUND, trimmed);
}

// A person is stored in two lists joined by number: the role in the document, name and address in
// the directory. Both halves must be there, otherwise the person counts as not found.
base::Result<proto::User> person_entry_by_number(const RulesDraft& draft, std::uint32_t number) {
  const auto& people = draft.document.people;
  const auto person = std::find_if(people.begin(), people.end(),
                                   [&](const Person& p) { return p.number == number; });
  const auto& entries = draft.directory.people;
  const auto entry = std::find_if(entries.begin(), entries.end(),
                                  [&](const Entry& e) { return e.number == number; });
  if (person == people.end() || entry == entries.end()) {
    return detail::typed_refusal(PERSON_NOT_FOUND);
  }
  const auto& devices = draft.document.devices;
  const auto owned = std::count_if(devices.begin(), devices.end(),
                                   [&](const Member& member) { return member.owner == number; });
  constexpr auto U32_MAX = std::numeric_limits<std::uint32_t>::max();
  // The count of owned devices is capped at the largest 32-bit value before it is narrowed.
  return proto::User{entry->email, entry->name, person->role,
                     static_cast<std::uint32_t>(std::min<std::uint64_t>(owned, U32_MAX)),
                     entry->created_ms};
}

// Adds the owner's address to the device entry. If the directory has no entry for the owner,
// `user` stays as it was made.
proto::Device device_entry_with_owner(const RulesDraft& draft, const Member& member) {
  proto::Device device = make_device_entry(draft.document, member, draft.time_ms);
  if (member.owner) {
    const auto& entries = draft.directory.people;
    const auto entry = std::find_if(entries.begin(), entries.end(),
                                    [&](const Entry& e) { return e.number == *member.owner; });
    if (entry != entries.end()) {
      device.user = entry->email;
    }
  }
  return device;
}

// Returns the value before the increment: with `next` at 5 the caller gets 5 and the document
// keeps 6. The counter stops at its largest value instead of wrapping to 0.
std::uint32_t take_next_number(Document& document) {
  const std::uint32_t number = document.next;
  if (document.next != std::numeric_limits<std::uint32_t>::max()) {
    ++document.next;
  }
  return number;
}

// Searches from the top down, so the highest free number is taken. Number 0 is not handed out: the
// loop ends there, and the result is then empty.
std::optional<std::uint16_t> pick_free_host_number(std::span<const Member> members) {
  std::unordered_set<std::uint16_t> used;
  for (const Member& member : members) {
    if (member.host) {
      used.insert(*member.host);
    }
  }
  for (std::uint16_t host = MAX_HOST_NUMBER; host >= 1; --host) {
    if (!used.contains(host)) {
      return host;
    }
  }
  return std::nullopt;
}

std::string make_unique_device_name(const RulesDraft& draft, std::string_view wished) {
  // Device names are ASCII, so the cut never falls inside a character.
  const std::string base = is_device_name(wished)
                               ? std::string(wished.substr(0, MAX_NEW_NAME_BASE_BYTES))
                               : std::string(NEW_DEVICE_NAME);
  const Document& document = draft.document;
  // A name that a rule mentions counts as taken even if no device has it, so a newcomer does not
  // fall under a rule written for another device.
  const auto taken = [&](const std::string& name) {
    return rules_name_device(document, name) ||
           std::any_of(document.devices.begin(), document.devices.end(),
                       [&](const Member& member) { return member.name == name; });
  };
  std::string candidate = base;
  // Counting starts at 2: if "phone" and "phone-2" are taken, the result is "phone-3". The base
  // was cut beforehand, which leaves room for the suffix.
  for (std::uint64_t counter = 2; taken(candidate); ++counter) {
    candidate = base + "-" + std::to_string(counter);
  }
  return candidate;
}

} // namespace quorvel::mesh
