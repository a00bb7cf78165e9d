/*
 * Decides which claims let a device join or renew, and merges the accepted ones with the devices
 * of the document. check_join_claim judges one claim and returns the entry the device would get;
 * passes and vouches go through check_voucher on the way. select_claims runs it over a list and
 * settles conflicts between the claims, earlier ones winning. sort_claims_into_members and
 * take_in_received_claims build on its result, the first to give the current members, the second
 * to replace known.claims. Lenient checks skip the time limits, but signatures, removals and spent
 * passes are still tested.
 */
#include "quorvel/mesh/rules/rules_join.h"

#include "quorvel/mesh/rules/member_devices.h"
#include "quorvel/mesh/rules/rule_sides.h"
#include "quorvel/mesh/rules/rule_text.h"
#include "quorvel/mesh/rules/rules_check.h"
#include "quorvel/mesh/rules/rules_hashes.h"

#include "quorvel/crypto/ed25519.h"

#include "quorvel/base/saturating.h"
#include "rules/id_hash.h"
#include "rules/refusal.h"

#include <algorithm>
#include <string>
#include <unordered_set>

namespace quorvel::mesh {
namespace {

using proto::ClaimProof;
using proto::MemberRole;
using proto::Place;

using base::saturating_add;
using base::saturating_mul;

// A key that does not read as an Ed25519 public key counts as a failed signature.
bool signed_by(base::ByteView key, base::ByteView message, base::ByteView sig) {
  auto public_key = crypto::Ed25519PublicKey::from_bytes(key);
  return public_key && public_key->verify(message, sig).has_value();
}

const Member* document_member(const Document& document, const EndpointId& id) {
  const auto found = std::find_if(document.devices.begin(), document.devices.end(),
                                  [&](const Member& member) { return member.id == id; });
  return found == document.devices.end() ? nullptr : &*found;
}

const Person* person(const Document& document, std::uint32_t number) {
  const auto found = std::find_if(document.people.begin(), document.people.end(),
                                  [&](const Person& p) { return p.number == number; });
  return found == document.people.end() ? nullptr : &*found;
}

// Gives 0 for a device without a removal; no vouch number is below that, so the REMOVED_SINCE test
// then passes.
std::uint64_t removal_number(const Document& document, const EndpointId& id) {
  const auto found = std::find_if(document.removed.begin(), document.removed.end(),
                                  [&](const Removed& removed) { return removed.id == id; });
  return found == document.removed.end() ? 0 : found->number;
}

bool kind_fits_place(proto::DeviceKind kind, Place place) {
  return (kind == proto::DeviceKind::Agent) == (place == Place::Machine);
}

// What a proof gives the entry.
struct Grant {
  // Becomes renewed_ms of the entry, from which check_voucher counts how long a device may vouch
  // for others.
  std::uint64_t time_ms = 0;
  std::optional<std::uint32_t> owner;
  MemberRole role = MemberRole::Member;
};

// The single-use key of a claim: a ticket of an invitation that works once, or a pass.
std::optional<Bytes32> single_use_key(const Document& document, const proto::Claim& claim) {
  if (const auto* ticket = std::get_if<ClaimProof::Ticket>(&claim.proof.value)) {
    const auto invite = std::find_if(document.invites.begin(), document.invites.end(),
                                     [&](const Invite& i) { return i.key == ticket->key; });
    if (invite != document.invites.end() && !invite->reusable) {
      return ticket->key;
    }
    return std::nullopt;
  }
  if (const auto* pass = std::get_if<ClaimProof::Pass>(&claim.proof.value)) {
    return pass->pass.key;
  }
  return std::nullopt;
}

} // namespace

// Checks the device that speaks for the claim, for a pass as well as a vouch, but not its
// signature, which check_join_claim tests afterwards. The returned time is the voucher's own
// renewed_ms, so being vouched for gives no later time than the voucher has.
base::Result<Voucher> check_voucher(const Document& document, std::uint64_t newest,
                                    std::span<const Member> accepted, const proto::Claim& claim,
                                    const EndpointId& by, std::uint64_t number, std::uint64_t now,
                                    bool lenient) {
  if (by == claim.device) {
    return detail::refusal(SAYS_YES_TO_ITSELF);
  }
  const Member* voucher = document_member(document, by);
  if (voucher == nullptr) {
    const auto found = std::find_if(accepted.begin(), accepted.end(),
                                    [&](const Member& member) { return member.id == by; });
    voucher = found == accepted.end() ? nullptr : &*found;
  }
  if (voucher == nullptr || voucher->place != Place::App || !voucher->owner) {
    return detail::refusal(VOUCHER_BELONGS_TO_NOBODY);
  }
  // An age of 0 means no limit. Renewed at 1,000,000 ms with an age of 60 seconds, access ends at
  // 1,060,000, and that very millisecond is already refused. The saturating steps keep a huge age
  // from wrapping round to an early end.
  const std::uint64_t age_secs = document.settings.max_device_age_secs;
  if (!lenient && age_secs != 0 &&
      saturating_add(voucher->renewed_ms, saturating_mul(age_secs, 1000)) <= now) {
    return detail::refusal(VOUCHER_ACCESS_ENDED);
  }
  const Member* here = document_member(document, claim.device);
  // With approval on, a voucher can still renew a device of the document, but not bring in a new
  // one.
  if (document.settings.approve_devices && here == nullptr) {
    return detail::refusal(NEW_DEVICES_WAIT);
  }
  if (number > newest) {
    return detail::refusal(VOUCH_FROM_FUTURE);
  }
  // For a device removed at 7, number 6 is refused and number 7 passes.
  if (number < removal_number(document, claim.device)) {
    return detail::refusal(REMOVED_SINCE);
  }
  if (claim.place == Place::Machine) {
    return detail::refusal(PEOPLE_ADD_NO_MACHINES);
  }
  if (here != nullptr) {
    // A person renews their own devices, but never an admin's device.
    const Person* owner = here->owner ? person(document, *here->owner) : nullptr;
    // Both the device and its owner must be admins; an admin device whose owner is a plain member
    // can still be renewed by that owner.
    const bool admins =
        owner != nullptr && here->role == MemberRole::Admin && owner->role == MemberRole::Admin;
    if (here->owner != voucher->owner || admins) {
      return detail::refusal(ONLY_ADMIN_RENEWS);
    }
  }
  return Voucher{*voucher->owner, voucher->renewed_ms};
}

// Returns the entry the device would have after this claim, or the reason for refusing it; the
// document is not changed. A new device gets a fresh entry, a known one a copy of its entry with
// time, owner or role updated.
base::Result<Member> check_join_claim(const Document& document, std::uint64_t newest,
                                      std::span<const Member> accepted, const proto::Claim& claim,
                                      std::uint64_t now, bool lenient) {
  const base::Bytes message = claim_message(document.id, claim.device, claim.place, claim.proof);
  const std::uint64_t removal = removal_number(document, claim.device);
  const Member* here = document_member(document, claim.device);
  // A claim cannot turn a machine into another kind of device or the reverse; the entry of a known
  // device keeps its place below.
  if (here != nullptr && ((here->place == Place::Machine) != (claim.place == Place::Machine))) {
    return detail::refusal(ALREADY_HERE_AS_OTHER);
  }

  Grant grant;
  if (const auto* ticket = std::get_if<ClaimProof::Ticket>(&claim.proof.value)) {
    const auto invite = std::find_if(document.invites.begin(), document.invites.end(),
                                     [&](const Invite& i) { return i.key == ticket->key; });
    if (invite == document.invites.end()) {
      return detail::refusal(TICKET_NOT_OPEN);
    }
    // The ticket's key is a public key that the invitation lists; the signature proves that the
    // claimant holds its secret.
    if (!signed_by(ticket->key, message, ticket->sig)) {
      return detail::refusal(LACKS_TICKET_SECRET);
    }
    // The edge lies on the other side than for a vouch: removed at 7, an invitation since 7 is
    // refused and one since 8 passes.
    if (removal >= invite->since) {
      return detail::refusal(REMOVED_AFTER_TICKET);
    }
    if (!kind_fits_place(invite->kind, claim.place)) {
      return detail::refusal(TICKET_FOR_OTHER_KIND);
    }
    const std::optional<std::uint64_t> until = invite->until_ms;
    if (!lenient && until.has_value() && now >= saturating_add(*until, TICKET_GRACE_MS)) {
      return detail::refusal(TICKET_ENDED);
    }
    // A reusable invitation adds new devices but renews none; a single-use one can do either.
    if (invite->reusable) {
      if (here != nullptr) {
        return detail::refusal(ALREADY_HERE);
      }
      if (claim.place != Place::Machine && document.settings.approve_devices) {
        return detail::refusal(REUSABLE_WAITS);
      }
    }
    // The claim's own time counts, held between the making of the invitation and the earlier of
    // now and its end. Made at 100 with its end at 500, a claim time of 900 at now 700 becomes
    // 700, then 500; a claim time of 50 becomes 100.
    std::uint64_t earliest = std::min(claim.time_ms, now);
    if (until.has_value()) {
      earliest = std::min(earliest, *until);
    }
    grant = {std::max(invite->made_ms, earliest), invite->owner, invite->role};
  } else if (const auto* pass = std::get_if<ClaimProof::Pass>(&claim.proof.value)) {
    auto voucher = check_voucher(document, newest, accepted, claim, pass->pass.by,
                                 pass->pass.number, now, lenient);
    if (!voucher) {
      return std::move(voucher.error());
    }
    // The two signatures form a chain: the voucher signed the pass, and the pass key signed this
    // claim for this device.
    if (!signed_by(pass->pass.by.bytes(), pass_message(pass->pass, document.id), pass->pass.sig) ||
        !signed_by(pass->pass.key, message, pass->sig)) {
      return detail::refusal(LACKS_TICKET_SECRET);
    }
    // This finds passes spent in the document; a second use within one run is caught by
    // select_claims.
    const bool spent =
        std::any_of(document.spent_passes.begin(), document.spent_passes.end(),
                    [&](const SpentPass& spent_pass) { return spent_pass.key == pass->pass.key; });
    if (spent) {
      return detail::refusal(TICKET_SPENT);
    }
    if (!lenient) {
      if (pass->pass.until_ms > saturating_add(now, MAX_PASS_AHEAD_MS)) {
        return detail::refusal(PASS_TOO_LONG);
      }
      if (now >= saturating_add(pass->pass.until_ms, PASS_GRACE_MS)) {
        return detail::refusal(TICKET_ENDED);
      }
    }
    grant = {voucher->renewed_ms, voucher->owner, MemberRole::Member};
  } else {
    const auto& vouch = std::get<ClaimProof::Vouch>(claim.proof.value);
    auto voucher =
        check_voucher(document, newest, accepted, claim, vouch.by, vouch.number, now, lenient);
    if (!voucher) {
      return std::move(voucher.error());
    }
    if (!signed_by(vouch.by.bytes(), message, vouch.sig)) {
      return detail::refusal(VOUCH_WRONG_SIGNATURE);
    }
    // A vouch holds from VOUCH_AHEAD_MS before its stated time, which tolerates a voucher's clock
    // running ahead, until just before VOUCH_LIFETIME_MS after it.
    if (!lenient && (now >= saturating_add(vouch.time_ms, VOUCH_LIFETIME_MS) ||
                     vouch.time_ms > saturating_add(now, VOUCH_AHEAD_MS))) {
      return detail::refusal(VOUCH_TOO_OLD);
    }
    grant = {voucher->renewed_ms, voucher->owner, MemberRole::Member};
  }

  // Machines belong to nobody, whatever the invitation says.
  const MemberRole role = claim.place == Place::Machine ? MemberRole::Member : grant.role;
  if (here == nullptr) {
    Member entry;
    entry.id = claim.device;
    entry.place = claim.place;
    entry.renewed_ms = grant.time_ms;
    entry.owner = grant.owner;
    entry.role = role;
    // A name or host number that cannot be given is left out of the entry instead of refusing the
    // claim.
    const bool name_free = is_device_name(claim.name) && !rules_name_device(document, claim.name) &&
                           std::none_of(document.devices.begin(), document.devices.end(),
                                        [&](const Member& m) { return m.name == claim.name; });
    if (name_free) {
      entry.name = claim.name;
    }
    const bool host_free = claim.host && *claim.host >= 1 && *claim.host <= MAX_HOST_NUMBER &&
                           std::none_of(document.devices.begin(), document.devices.end(),
                                        [&](const Member& m) { return m.host == claim.host; });
    if (host_free) {
      entry.host = claim.host;
    }
    return entry;
  }

  Member entry = *here;
  entry.renewed_ms = std::max(entry.renewed_ms, grant.time_ms);
  // A new owner brings the granted role as it is, so an admin device can become a plain one.
  // Otherwise the role can rise but not fall: an Admin entry granted Member stays Admin.
  if (grant.owner && entry.owner != grant.owner) {
    entry.owner = grant.owner;
    entry.role = role;
  } else if (role == MemberRole::Admin) {
    entry.role = MemberRole::Admin;
  }
  // Once the document holds the result of a claim, the claim ends here or earlier, and so drops
  // out of known.claims at the next take_in_received_claims.
  if (entry == *here) {
    return detail::refusal(NOTHING_CHANGES);
  }
  return entry;
}

// Claims at an index below `strict_from` are checked leniently and the rest strictly, so the
// caller must put the ones already held first. At most one claim per device is taken, the first
// that passes.
std::vector<TakenClaim> select_claims(const Document& document, std::uint64_t newest,
                                      std::span<const proto::Claim> claims, std::size_t strict_from,
                                      std::uint64_t now) {
  std::vector<TakenClaim> taken;
  std::vector<Member> entries;
  std::unordered_set<EndpointId, detail::IdHash> devices;
  std::unordered_set<Bytes32, detail::IdHash> used_keys;
  std::unordered_set<std::string> new_names;
  std::unordered_set<std::uint16_t> new_hosts;
  for (std::size_t i = 0; i < claims.size(); ++i) {
    const proto::Claim& claim = claims[i];
    if (taken.size() >= MAX_SELECTED_CLAIMS) {
      break;
    }
    if (devices.contains(claim.device)) {
      continue;
    }
    // `entries` grows with the loop, so a claim vouched for by a new device must come after the
    // claim that brought that device in.
    auto entry = check_join_claim(document, newest, entries, claim, now, i < strict_from);
    if (!entry) {
      continue;
    }
    const std::optional<Bytes32> key = single_use_key(document, claim);
    if (key && used_keys.contains(*key)) {
      continue;
    }
    // check_join_claim compares names and hosts with the document alone, so clashes among
    // newcomers are settled here. The second of two with the same name still joins, with its name
    // empty.
    if (document_member(document, claim.device) == nullptr) {
      // Among new devices the first to claim a name or a host number keeps it.
      if (!entry->name.empty() && !new_names.insert(entry->name).second) {
        entry->name.clear();
      }
      const std::optional<std::uint16_t> host = entry->host;
      if (host.has_value() && !new_hosts.insert(*host).second) {
        entry->host.reset();
      }
    }
    // Recorded once the claim is taken, so a refused claim does not use up its ticket for a later
    // one.
    if (key) {
      used_keys.insert(*key);
    }
    devices.insert(claim.device);
    // Must stay before the next line, which moves the entry away.
    entries.push_back(*entry);
    taken.push_back({claim, std::move(*entry)});
  }
  return taken;
}

std::vector<TakenClaim> select_claims_for_draft(const Document& document, std::uint64_t newest,
                                                std::span<const proto::Claim> claims,
                                                std::uint64_t now) {
  // The claims of a draft were accepted when they came, so they are looked at again.
  return select_claims(document, newest, claims, claims.size(), now);
}

// Devices of the document keep their order, with the claimed entry in place of the old one, and
// new devices follow. The newcomers may change order: if A, B, C were taken and A is known, C
// moves into its slot and they come out as C, B.
std::vector<Member> sort_claims_into_members(const Known& known, std::uint64_t time) {
  std::vector<TakenClaim> taken =
      select_claims(known.document, known.newest_number(), known.claims, known.claims.size(), time);
  std::vector<Member> members;
  members.reserve(known.document.devices.size() + taken.size());
  for (const Member& member : known.document.devices) {
    const auto claimed = std::find_if(taken.begin(), taken.end(), [&](const TakenClaim& t) {
      return t.claim.device == member.id;
    });
    if (claimed == taken.end()) {
      members.push_back(member);
      continue;
    }
    members.push_back(std::move(claimed->entry));
    // Taken out by moving the last entry into its place.
    *claimed = std::move(taken.back());
    taken.pop_back();
  }
  for (TakenClaim& rest : taken) {
    members.push_back(std::move(rest.entry));
  }
  return members;
}

bool is_rules_member(const Known& known, const EndpointId& id, std::uint64_t time) {
  // A device of the document needs no look at the claims, which saves checking their signatures.
  if (document_member(known.document, id) != nullptr) {
    return true;
  }
  const std::vector<Member> members = sort_claims_into_members(known, time);
  return std::any_of(members.begin(), members.end(),
                     [&](const Member& member) { return member.id == id; });
}

std::vector<proto::Device> list_device_entries(const Known& known, std::uint64_t time) {
  std::vector<proto::Device> devices;
  for (const Member& member : sort_claims_into_members(known, time)) {
    devices.push_back(make_device_entry(known.document, member, time));
  }
  return devices;
}

// Works in three steps: pick the received claims that pass, drop the held ones they replace, then
// run select_claims over both. With nothing received the last step still runs, so held claims that
// no longer fit the document go away.
void take_in_received_claims(Known& known, std::span<const proto::Claim> received,
                             std::uint64_t now) {
  std::vector<Member> members = sort_claims_into_members(known, now);
  const std::uint64_t newest = known.newest_number();
  std::vector<proto::Claim> fresh;
  for (const proto::Claim& claim : received) {
    const bool held =
        std::find(known.claims.begin(), known.claims.end(), claim) != known.claims.end();
    if (held) {
      continue;
    }
    // A device that joined by a claim keeps its first one until an admin signs it in.
    const bool joined_by_claim =
        document_member(known.document, claim.device) == nullptr &&
        std::any_of(known.claims.begin(), known.claims.end(),
                    [&](const proto::Claim& c) { return c.device == claim.device; });
    if (joined_by_claim) {
      continue;
    }
    // Strict, so the time limits apply on arrival. The accepted entry joins `members`, so a later
    // claim of the same batch can be vouched for by this device.
    auto entry = check_join_claim(known.document, newest, members, claim, now, false);
    if (entry) {
      members.push_back(std::move(*entry));
      fresh.push_back(claim);
    }
  }
  std::vector<proto::Claim> candidates;
  for (const proto::Claim& claim : known.claims) {
    const bool renewed = std::any_of(fresh.begin(), fresh.end(), [&](const proto::Claim& c) {
      return c.device == claim.device;
    });
    if (!renewed) {
      candidates.push_back(claim);
    }
  }
  // Read before the fresh claims are appended, so it marks their first index: with 3 held and 2
  // fresh, 0 to 2 are lenient and 3 to 4 strict. Coming first, a held claim also wins a contested
  // name or single-use key.
  const std::size_t strict_from = candidates.size();
  candidates.insert(candidates.end(), fresh.begin(), fresh.end());
  std::vector<proto::Claim> kept;
  for (TakenClaim& taken : select_claims(known.document, newest, candidates, strict_from, now)) {
    kept.push_back(std::move(taken.claim));
  }
  known.claims = std::move(kept);
}

} // namespace quorvel::mesh
