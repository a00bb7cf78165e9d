/*
 * Decides whether received network rules may be taken on, by following a chain of signed headers
 * in which the earlier version says who may sign the next. check_first_rules_version starts with
 * nothing held, and check_rules_chain extends a Known; both test link, then seal, for a further
 * version and carry the post-quantum signers in force from step to step. Once the headers pass,
 * build_known_rules ties document and directory bytes to the newest header and assembles a new
 * Known. The remaining functions judge received headers or cut the tail of versions a peer still
 * needs.
 */
#include "quorvel/mesh/rules/rules_chain.h"

#include "quorvel/mesh/rules/rules_check.h"
#include "quorvel/mesh/rules/rules_hashes.h"
#include "quorvel/mesh/rules/rules_join.h"

#include "quorvel/crypto/ed25519.h"
#include "quorvel/crypto/ml_dsa.h"
#include "quorvel/proto/codec.h"

#include "quorvel/base/saturating.h"
#include "rules/refusal.h"

#include <algorithm>
#include <limits>
#include <unordered_map>

namespace quorvel::mesh {
namespace {

using proto::Seal;
using proto::SignedHeader;
using proto::Signers;

using base::saturating_add;
using base::saturating_mul;
using base::U64_MAX;

bool is_signer(const proto::Header& header, const EndpointId& device) {
  return std::find(header.signers.begin(), header.signers.end(), device) != header.signers.end();
}

// The three tests of a version's own signature.
bool signature_holds(const SignedHeader& version) {
  if (version.sig.size() != crypto::ED25519_SIGNATURE_BYTES) {
    return false;
  }
  // Not every 32-byte string is a valid Ed25519 key, so decoding can fail; the empty result then
  // makes the whole test false instead of being dereferenced.
  auto key = crypto::Ed25519PublicKey::from_bytes(version.by.bytes());
  return key && key->verify(header_signing_message(version.header), version.sig).has_value();
}

// The first of `seals` numbered `number`, by a map built once per batch.
class SealsByNumber {
public:
  explicit SealsByNumber(std::span<const Seal> seals) {
    for (const Seal& seal : seals) {
      // A later seal with the same number is ignored even if the first one turns out not to
      // verify; there is no second try.
      first_.try_emplace(seal.number, &seal);
    }
  }
  const Seal* find(std::uint64_t number) const {
    const auto found = first_.find(number);
    return found == first_.end() ? nullptr : found->second;
  }

private:
  // The pointers lead into the span given to the constructor, so those seals must outlive this map
  // and must not be moved meanwhile.
  std::unordered_map<std::uint64_t, const Seal*> first_;
};

// Measures by encoding into a scratch buffer; a value that cannot be encoded counts as 0 bytes.
std::size_t encoded_size(const auto& value) {
  base::Bytes bytes;
  return proto::encode_into(value, bytes) ? bytes.size() : 0;
}

} // namespace

// Tests whether `next` may directly follow `previous`: position, then time, then signature, and
// last the right to sign. That right is read from the previous header, so a version cannot admit
// its own signer. Seals are left to check_seal_continuity.
base::Result<void> verify_header_signature(const SignedHeader& previous, const SignedHeader& next) {
  const proto::Header& p = previous.header;
  const proto::Header& n = next.header;
  // The U64_MAX test comes first because p.number + 1 would otherwise wrap to 0. After version 7
  // just 8 passes, and only if its `before` is the hash of header 7, which pins it to this exact
  // predecessor.
  if (p.number == U64_MAX || n.number != p.number + 1 || n.before != hash_rules_header(p)) {
    return detail::refusal(VERSION_NOT_AFTER, n.number, p.number);
  }
  if (n.time_ms < p.time_ms) {
    return detail::refusal(VERSION_EARLIER, n.number, p.number);
  }
  if (!signature_holds(next)) {
    return detail::refusal(VERSION_WRONG_SIGNATURE, n.number);
  }
  if (is_signer(p, next.by)) {
    return {};
  }
  // Reached only by a signer the previous header does not list. The new version must also drop or
  // replace the recovery key, so the key that signed here has no recovery right over the version
  // after it.
  if (p.recovery && *p.recovery == next.by) {
    // The recovery code takes the network back for one device, and no more.
    if (n.signers.size() != 1 || (n.recovery && *n.recovery == *p.recovery)) {
      return detail::refusal(VERSION_BEYOND_RECOVERY, n.number);
    }
    return {};
  }
  return detail::refusal(VERSION_NOT_BY_ADMIN, n.number);
}

// Checks one seal against the header it claims to cover. With `expected` set, the seal's key must
// match that digest; without it, a key of the right size that verifies is enough, which is how a
// network's first seal gets in.
base::Result<void> verify_seal(const SignedHeader& version, const Seal& seal,
                               const std::optional<Bytes32>& expected) {
  const proto::Header& header = version.header;
  if (seal.number != header.number) {
    return detail::refusal(SEAL_FOR_ANOTHER_VERSION, header.number);
  }
  if (expected && pq_key_differs(seal.key, *expected)) {
    return detail::refusal(SEAL_KEY_MAY_NOT_SIGN, header.number);
  }
  const auto& devices = seal.signers.devices;
  for (std::size_t i = 0; i < devices.size(); ++i) {
    // Strictly ascending order rules out doubles: devices 3, 5, 5 fail at the last pair. The list
    // may be shorter than the header's signers, because a signer may have no post-quantum key.
    if ((i > 0 && !(devices[i - 1].device < devices[i].device)) ||
        !is_signer(header, devices[i].device)) {
      return detail::refusal(SEAL_NAMES_NON_SIGNERS, header.number);
    }
  }
  // The size tests short-circuit, so the verifier sees only keys and signatures of the standard
  // lengths. The message is built from the header and the signers list together, which binds this
  // list to this version.
  if (seal.key.size() != crypto::ML_DSA_65_PUBLIC_KEY_BYTES ||
      seal.sig.size() != crypto::ML_DSA_65_SIGNATURE_BYTES ||
      !crypto::ml_dsa_65_verify(seal.key, seal_message(header, seal.signers), {}, seal.sig)) {
    return detail::refusal(SEAL_WRONG_SIGNATURE, header.number);
  }
  return {};
}

// Returns the post-quantum signers in force after `next`, given those before it in `pq`. Neither
// signers nor seal leaves things as they are; signers without a seal are refused, so a network
// cannot slip back. Call it after verify_header_signature, because a signer the previous header
// does not list is taken here to be the recovery key.
base::Result<std::optional<Signers>> check_seal_continuity(const SignedHeader& previous,
                                                           const SignedHeader& next,
                                                           const std::optional<Signers>& pq,
                                                           const Seal* seal) {
  const std::uint64_t number = next.header.number;
  if (seal == nullptr) {
    if (pq) {
      return detail::refusal(VERSION_WITHOUT_SEAL, number);
    }
    return std::optional<Signers>{};
  }
  std::optional<Bytes32> expected;
  if (pq) {
    // The digest is looked up under next.by, so both signatures must come from the same device;
    // another admin's post-quantum key does not fit.
    if (is_signer(previous.header, next.by)) {
      const auto pair =
          std::find_if(pq->devices.begin(), pq->devices.end(),
                       [&](const proto::KeyDigest& d) { return d.device == next.by; });
      if (pair == pq->devices.end()) {
        return detail::refusal(SIGNER_WITHOUT_PQ_KEY, number);
      }
      expected = pair->digest;
    } else {
      // Signed with the recovery key: its post-quantum half, when the network records one.
      expected = pq->recovery;
    }
  }
  // Without signers in force this is the version that makes the network post-quantum.
  if (auto sealed = verify_seal(next, *seal, expected); !sealed) {
    return std::move(sealed.error());
  }
  // The seal's own list replaces the signers in force as a whole; nothing is merged.
  return std::optional<Signers>{seal->signers};
}

// Checks a header that has no predecessor, so there is no earlier list of signers to hold it
// against and no expected seal key.
base::Result<std::optional<Signers>> verify_rules_header_signature(const SignedHeader& first,
                                                                   const Seal* seal) {
  if (!signature_holds(first)) {
    return detail::refusal(VERSION_WRONG_SIGNATURE, first.header.number);
  }
  if (seal == nullptr) {
    return std::optional<Signers>{};
  }
  if (auto sealed = verify_seal(first, *seal, std::nullopt); !sealed) {
    return std::move(sealed.error());
  }
  return std::optional<Signers>{seal->signers};
}

// Derives from the document the list its seal has to state, so that build_known_rules can compare
// the two. Walking the sorted admins_devices yields the ascending order verify_seal demands. With
// admins 2, 4, 6 and keys for 4, 6, 9 the result holds 4 and 6.
std::optional<Signers> document_pq_signers(const Document& document) {
  if (!document.pq) {
    return std::nullopt;
  }
  Signers signers;
  for (const EndpointId& admin : admins_devices(document)) {
    const auto pair =
        std::find_if(document.pq->keys.begin(), document.pq->keys.end(),
                     [&](const proto::KeyDigest& key) { return key.device == admin; });
    if (pair != document.pq->keys.end()) {
      signers.devices.push_back(*pair);
    }
  }
  signers.recovery = document.pq->recovery;
  return signers;
}

base::Result<Document> verify_rules_document(base::ByteView bytes, const SignedHeader& newest) {
  const std::uint64_t number = newest.header.number;
  // The digest is taken over the bytes as received, so nothing is decoded that the header does not
  // name.
  if (document_digest(bytes) != newest.header.document) {
    return detail::refusal(NOT_THE_DOCUMENT_OF, number);
  }
  auto document = decode_document(bytes);
  if (!document) {
    return std::move(document.error());
  }
  // Order counts too: admins_devices sorts its result, so the header must list its signers in that
  // order. This match is what ties the signers used by the next link to the document's admins.
  if (admins_devices(*document) != newest.header.signers) {
    return detail::refusal(OTHER_ADMINS_DEVICES, number);
  }
  return document;
}

// The header does not name the directory; the document holds its digest, so `document` must have
// passed verify_rules_document first.
base::Result<Directory> verify_people_directory(base::ByteView bytes, const Document& document) {
  if (directory_digest(bytes) != document.directory) {
    return detail::refusal(NOT_THE_DIRECTORY);
  }
  auto directory = decode_directory(bytes);
  if (!directory) {
    return std::move(directory.error());
  }
  if (auto fits = directory_fits_document(*directory, document); !fits) {
    return std::move(fits.error());
  }
  return directory;
}

// Expects headers and seals the caller has already verified, and checks what hangs on the newest
// one. A null `previous` means a first version and skips the comparisons with held rules.
base::Result<Known> build_known_rules(std::vector<SignedHeader> headers, std::vector<Seal> seals,
                                      std::optional<Signers> pq, const proto::TrustState& received,
                                      const Known* previous, std::uint64_t now) {
  if (headers.empty()) {
    return detail::refusal(NO_RULES);
  }
  // Refers into `headers`, which is trimmed and moved below, so the number is copied out now and
  // `newest` must not be used after that.
  const SignedHeader& newest = headers.back();
  const std::uint64_t number = newest.header.number;
  auto document = verify_rules_document(received.document, newest);
  if (!document) {
    return std::move(document.error());
  }
  // The signers followed through the seals must equal those the document implies. Both absent is a
  // match; one absent is not.
  if (document_pq_signers(*document) != pq) {
    return detail::refusal(OTHER_PQ_KEYS, number);
  }
  if (previous != nullptr) {
    if (document->id != previous->document.id) {
      return detail::refusal(ANOTHER_NETWORK, number);
    }
    auto drops = document_drops_newer_sections(previous->document_bytes, received.document);
    if (!drops) {
      return std::move(drops.error());
    }
    if (*drops) {
      return detail::refusal(DROPS_NEWER_SECTION, number);
    }
  }

  Known known;
  // A directory left out is no error: the held one is reused if the new document still names its
  // digest, otherwise the result has none. Reused bytes are verified again, because the document
  // they must fit has changed.
  if (!received.directory.empty()) {
    known.directory_bytes = received.directory;
  } else if (previous != nullptr && !previous->directory_bytes.empty() &&
             directory_digest(previous->directory_bytes) == document->directory) {
    known.directory_bytes = previous->directory_bytes;
  }
  if (!known.directory_bytes.empty()) {
    auto directory = verify_people_directory(known.directory_bytes, *document);
    if (!directory) {
      return std::move(directory.error());
    }
    known.directory = std::move(*directory);
  }

  // Must run before *document is moved into `known` further down.
  if (previous != nullptr) {
    // Claims that no longer hold against the new version are dropped without an error.
    for (TakenClaim& taken :
         select_claims(*document, number, previous->claims, previous->claims.size(), now)) {
      known.claims.push_back(std::move(taken.claim));
    }
  }

  if (headers.size() > MAX_KEPT_HEADERS) {
    // The oldest go first. With a limit of 3 and versions 4 to 8, versions 4 and 5 are dropped,
    // `oldest` becomes 6, and seals numbered below 6 follow.
    headers.erase(headers.begin(),
                  headers.begin() + static_cast<std::ptrdiff_t>(headers.size() - MAX_KEPT_HEADERS));
  }
  const std::uint64_t oldest = headers.front().header.number;
  std::erase_if(seals, [oldest](const Seal& seal) { return seal.number < oldest; });

  known.headers = std::move(headers);
  known.document_bytes = received.document;
  known.document = std::move(*document);
  known.seals = std::move(seals);
  known.pq = std::move(pq);
  return known;
}

base::Result<Known> check_first_rules_version(const proto::TrustState& received) {
  if (received.headers.empty()) {
    return detail::refusal(NO_FIRST_VERSION);
  }
  const SealsByNumber seals_by_number(received.seals);
  const SignedHeader& first = received.headers.front();
  const Seal* first_seal = seals_by_number.find(first.header.number);
  auto pq = verify_rules_header_signature(first, first_seal);
  if (!pq) {
    return std::move(pq.error());
  }
  // Collects only seals that belong to a header and have passed; the others in `received` are left
  // behind.
  std::vector<Seal> seals;
  if (first_seal != nullptr) {
    seals.push_back(*first_seal);
  }
  for (std::size_t i = 1; i < received.headers.size(); ++i) {
    const SignedHeader& previous = received.headers[i - 1];
    const SignedHeader& next = received.headers[i];
    if (auto link = verify_header_signature(previous, next); !link) {
      return std::move(link.error());
    }
    const Seal* seal = seals_by_number.find(next.header.number);
    auto carried = check_seal_continuity(previous, next, *pq, seal);
    if (!carried) {
      return std::move(carried.error());
    }
    // The next seal is judged by the signers this version leaves in force, so `pq` has to advance
    // with every link.
    pq = std::move(carried);
    if (seal != nullptr) {
      seals.push_back(*seal);
    }
  }
  // The first version has no claims, so the present plays no part in building it.
  return build_known_rules(received.headers, std::move(seals), std::move(*pq), received, nullptr,
                           0);
}

// Works on copies, so a refusal halfway leaves `current` untouched. New versions must come in
// ascending order without gaps; one sent twice fails the link test, since it does not follow
// itself. With `now` 0 the tests against the present are skipped.
base::Result<Known> check_rules_chain(const Known& current, const proto::TrustState& received,
                                      std::uint64_t now) {
  std::vector<SignedHeader> headers = current.headers;
  std::vector<Seal> seals = current.seals;
  std::optional<Signers> pq = current.pq;
  const proto::Header& held_newest = current.newest().header;
  const SealsByNumber seals_by_number(received.seals);
  bool appended = false;

  for (const SignedHeader& version : received.headers) {
    const std::uint64_t number = version.header.number;
    if (number <= held_newest.number) {
      const auto held =
          std::find_if(current.headers.begin(), current.headers.end(),
                       [number](const SignedHeader& h) { return h.header.number == number; });
      // A version older than the kept headers cannot be compared and is passed over, like one
      // equal to the held header. A different header under a held number ends the whole check.
      if (held == current.headers.end() || held->header == version.header) {
        continue;
      }
      return detail::refusal(TWO_DIFFERENT_VERSIONS, number);
    }
    if (auto link = verify_header_signature(headers.back(), version); !link) {
      return std::move(link.error());
    }
    if (now != 0 && version.header.time_ms > saturating_add(now, MAX_CLOCK_AHEAD_MS)) {
      return detail::refusal(VERSION_IN_THE_FUTURE, number);
    }
    // The signer of the first new version must still be a member: a removed or expired
    // admin's device cannot sign on after its access ended.
    if (!appended && !(held_newest.recovery && *held_newest.recovery == version.by)) {
      // `current.document` describes the devices at the newest held version, so it can speak only
      // for the signer of the version right after it. Later versions are judged by their links.
      const std::uint64_t age_secs = current.document.settings.max_device_age_secs;
      const auto signer =
          std::find_if(current.document.devices.begin(), current.document.devices.end(),
                       [&](const Member& member) { return member.id == version.by; });
      if (signer != current.document.devices.end() && age_secs != 0 &&
          signer->place != proto::Place::Machine) {
        // The age is in seconds, the times in milliseconds. Renewed at 5,000 with an age of 60, a
        // device expires at 65,000, and a version dated 65,000 is already refused. A huge age
        // sticks at the maximum instead of wrapping to an early expiry.
        const std::uint64_t expiry =
            saturating_add(signer->renewed_ms, saturating_mul(age_secs, 1000));
        // The present counts as well, so a version dated before the expiry is still refused once
        // that moment has passed.
        if (version.header.time_ms >= expiry || (now != 0 && now >= expiry)) {
          return detail::refusal(VERSION_BY_EXPIRED_DEVICE, number);
        }
      }
    }
    const Seal* seal = seals_by_number.find(number);
    // headers.back() must still be the predecessor here, so the version is appended only
    // afterwards.
    auto carried = check_seal_continuity(headers.back(), version, pq, seal);
    if (!carried) {
      return std::move(carried.error());
    }
    pq = std::move(*carried);
    if (seal != nullptr) {
      seals.push_back(*seal);
    }
    headers.push_back(version);
    appended = true;
  }

  // With nothing new, the received document and directory are not even read.
  if (!appended) {
    return current;
  }
  return build_known_rules(std::move(headers), std::move(seals), std::move(pq), received, &current,
                           now);
}

// Looks only at who is named as signer; signatures and hashes are not tested. A recovery key that
// the header before does not list counts as outside too. `headers` should ascend, since `before`
// steps along with them.
bool signed_outside_chain(const Known& known, std::span<const SignedHeader> headers) {
  const std::uint64_t newest = known.newest_number();
  const proto::Header* before = &known.newest().header;
  for (const SignedHeader& version : headers) {
    if (version.header.number <= newest) {
      continue;
    }
    if (!is_signer(*before, version.by)) {
      return true;
    }
    before = &version.header;
  }
  return false;
}

// Tests a header without its seal or document. `held` must not be empty, because its last entry
// serves as predecessor; a number below the held range is refused for not following it.
base::Result<void> check_received_header(std::span<const SignedHeader> held,
                                         const SignedHeader& received) {
  const std::uint64_t number = received.header.number;
  const auto same = std::find_if(held.begin(), held.end(), [number](const SignedHeader& h) {
    return h.header.number == number;
  });
  if (same != held.end()) {
    if (same->header != received.header) {
      return detail::refusal(TWO_DIFFERENT_VERSIONS, number);
    }
    return {};
  }
  return verify_header_signature(held.back(), received);
}

// Counts how many versions from the front fit, header and seal together. Costs of 400, 500 and 300
// with a budget of 1,000 give sums of 400, 900 and 1,200, so the answer is 2.
std::size_t count_versions_within_budget(std::span<const SignedHeader> headers,
                                         std::span<const Seal> seals, std::size_t budget) {
  const SealsByNumber seals_by_number(seals);
  std::size_t sum = 0;
  std::size_t count = 0;
  for (const SignedHeader& header : headers) {
    std::size_t cost = encoded_size(header);
    if (const Seal* seal = seals_by_number.find(header.header.number)) {
      cost += encoded_size(*seal);
    }
    const std::size_t next_sum = sum > std::numeric_limits<std::size_t>::max() - cost
                                     ? std::numeric_limits<std::size_t>::max()
                                     : sum + cost;
    // The first version counts even if it alone exceeds the budget, so a list with entries does
    // not give 0.
    if (count > 0 && next_sum > budget) {
      break;
    }
    sum = next_sum;
    ++count;
  }
  return count;
}

std::optional<proto::RulesVersions> check_rules_records_tail(const Known& known,
                                                             std::uint64_t after) {
  const std::uint64_t newest = known.newest_number();
  const SealsByNumber seals_by_number(known.seals);
  const auto with_seals = [&](std::span<const SignedHeader> headers) {
    proto::RulesVersions records;
    records.headers.assign(headers.begin(), headers.end());
    for (const SignedHeader& header : headers) {
      if (const Seal* seal = seals_by_number.find(header.header.number)) {
        records.seals.push_back(*seal);
      }
    }
    return records;
  };
  if (after > newest) {
    return std::nullopt;
  }
  if (after == newest) {
    return with_seals(std::span(known.headers).last(1));
  }
  const std::uint64_t oldest = known.headers.front().header.number;
  // The version the peer needs next is no longer kept. after + 1 cannot wrap, because `after` is
  // below `newest` by now.
  if (after + 1 < oldest) {
    return std::nullopt;
  }
  // Turning a number into an index works because the links make kept headers consecutive. With
  // versions 5 to 9 held and `after` 6, the index is 2 and the tail is 7, 8, 9.
  const std::span<const SignedHeader> later =
      std::span(known.headers).subspan(static_cast<std::size_t>(after + 1 - oldest));
  // The byte budget covers headers and seals, not the document or directory added below. A tail
  // longer than MAX_TAIL_VERSIONS is cut before counting, so the next test finds it short.
  const std::size_t count =
      std::min(count_versions_within_budget(later.first(std::min(later.size(), MAX_TAIL_VERSIONS)),
                                            known.seals, MAX_TAIL_BYTES),
               MAX_TAIL_VERSIONS);
  if (count < later.size()) {
    // A tail that stops short of the newest version would leave the peer without its document.
    return std::nullopt;
  }
  proto::RulesVersions records = with_seals(later);
  records.document = known.document_bytes;
  records.directory = known.directory_bytes;
  return records;
}

} // namespace quorvel::mesh
