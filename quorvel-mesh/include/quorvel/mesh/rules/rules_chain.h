#pragma once
// Verifying a chain of signed versions of a network's rules, and `Known`, the verified state
// that every other part reads the rules from.
//
// No device trusts a version because somebody sent it. It checks the chain itself, from the
// first version (anchored by its ticket) or from what it verified before:
//
//     version N after P:  N = P + 1, N.before = hash(P), N.time_ms >= P.time_ms,
//                         N signed by one of P's signers (or by P's recovery key, which may
//                         only reset the signers to one device and replace the key)
//     post-quantum:       once a version carries a seal, every later one must, made with the
//                         key that the version before records for its signer
//     newest version:     its document is the one its header names, consistent, with the
//                         admins' devices and post-quantum keys its signatures cover
//
// A check returns a new `Known` or an error; the caller's `Known` is never changed, so a
// refused batch leaves the state in force. `now` is milliseconds since 1970; 0 switches off
// every check against the present.

#include "quorvel/mesh/rules/rules_document.h"

#include "quorvel/proto/signed_rules.h"
#include "quorvel/proto/signed_rules_messages.h"

#include "quorvel/base/bytes.h"
#include "quorvel/base/error.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace quorvel::mesh {

// The verified state of a network's signed rules. Built only by the checks below; never
// changed once a keeper keeps it (its claims are replaced once before, when received claims
// are taken in).
struct Known {
  // Consecutive versions, oldest first, at most `MAX_KEPT_HEADERS`.
  std::vector<proto::SignedHeader> headers;
  // The newest document as the bytes that were verified, and decoded.
  base::Bytes document_bytes;
  Document document;
  // The people directory as verified, possibly empty, and decoded when there is one.
  base::Bytes directory_bytes;
  std::optional<Directory> directory;
  // The join claims that hold, in the order they were selected.
  std::vector<proto::Claim> claims;
  // The seals of kept versions.
  std::vector<proto::Seal> seals;
  // The post-quantum signers after the newest version; absent while the network's rules are
  // not post-quantum.
  std::optional<proto::Signers> pq;

  const proto::SignedHeader& newest() const { return headers.back(); }
  std::uint64_t newest_number() const { return headers.back().header.number; }
};

inline constexpr std::size_t MAX_KEPT_HEADERS = 1000;
// A version may be dated at most this far after the present.
inline constexpr std::uint64_t MAX_CLOCK_AHEAD_MS = std::uint64_t{10} * 60 * 1000;
// What a tail of records for a peer holds at most.
inline constexpr std::size_t MAX_TAIL_VERSIONS = 5000;
inline constexpr std::size_t MAX_TAIL_BYTES = std::size_t{4} * 1024 * 1024;

// Refusals; the first "{}" is the number of the version being checked, a second one that of
// the version before it.
inline constexpr std::string_view VERSION_NOT_AFTER =
    "version {} of the rules does not come after version {}";
inline constexpr std::string_view VERSION_EARLIER =
    "version {} of the rules has an earlier time than version {}";
inline constexpr std::string_view VERSION_WRONG_SIGNATURE =
    "version {} of the rules has a wrong signature";
inline constexpr std::string_view VERSION_BEYOND_RECOVERY =
    "version {} of the rules does more than a recovery code can";
inline constexpr std::string_view VERSION_NOT_BY_ADMIN =
    "version {} of the rules was not signed by an admin's device";
inline constexpr std::string_view SEAL_FOR_ANOTHER_VERSION =
    "the post-quantum signature of version {} is for another one";
inline constexpr std::string_view SEAL_KEY_MAY_NOT_SIGN =
    "version {} of the rules has a post-quantum signature by a key that may not sign it";
inline constexpr std::string_view SEAL_NAMES_NON_SIGNERS =
    "version {} of the rules names post-quantum keys of devices that cannot sign";
inline constexpr std::string_view SEAL_WRONG_SIGNATURE =
    "version {} of the rules has a wrong post-quantum signature";
inline constexpr std::string_view SIGNER_WITHOUT_PQ_KEY =
    "version {} of the rules was signed by an admin's device without a post-quantum key";
inline constexpr std::string_view VERSION_WITHOUT_SEAL =
    "version {} of the rules has no post-quantum signature, which this network needs; the "
    "admin's device that made it needs an update";
inline constexpr std::string_view NO_FIRST_VERSION = "there is no first version of the rules";
inline constexpr std::string_view TWO_DIFFERENT_VERSIONS =
    "there are two different versions {} of the rules";
inline constexpr std::string_view VERSION_IN_THE_FUTURE =
    "version {} of the rules is dated too far in the future";
inline constexpr std::string_view VERSION_BY_EXPIRED_DEVICE =
    "version {} of the rules was signed by an expired admin device";
inline constexpr std::string_view NO_RULES = "there are no rules";
inline constexpr std::string_view NOT_THE_DOCUMENT_OF = "the rules are not the ones of version {}";
inline constexpr std::string_view OTHER_ADMINS_DEVICES =
    "version {} of the rules names other admins' devices than its signature covers";
inline constexpr std::string_view OTHER_PQ_KEYS =
    "version {} of the rules names other post-quantum keys than its post-quantum signature "
    "covers, or has none";
inline constexpr std::string_view ANOTHER_NETWORK =
    "version {} of the rules is for another network";
inline constexpr std::string_view DROPS_NEWER_SECTION =
    "version {} of the rules drops a newer section; update Quorvel before changing them";
inline constexpr std::string_view NOT_THE_DIRECTORY =
    "the list of people is not the one of these rules";

// Checks a whole chain from its first version: the first version's own signature (nothing
// here checks who signed it: the keeper anchors it on the device's ticket), then each further
// version against the one before. A first version has no claims, so the present time plays no
// part. The refusals of the checks below pass through.
base::Result<Known> check_first_rules_version(const proto::TrustState& received);

// Checks received versions against `current`: held versions must be identical, new ones must
// follow. Returns an unchanged copy when nothing newer was received (the received document,
// directory and claims are then not looked at).
base::Result<Known> check_rules_chain(const Known& current, const proto::TrustState& received,
                                      std::uint64_t now);

// Whether a version of `headers` above `known`'s newest was signed outside the chain of
// signers: by a device that the version before it (the newest held, then each such version
// of `headers` in turn) does not name among its signers, or after a version that names none.
// That is a recovery key's signature, or one that no check would let through. Nothing is
// verified here.
bool signed_outside_chain(const Known& known, std::span<const proto::SignedHeader> headers);

// For a version asked for on its own: identical to a held version of its number, or the next
// after the newest held one. `held` is never empty.
base::Result<void> check_received_header(std::span<const proto::SignedHeader> held,
                                         const proto::SignedHeader& received);

// The link check of `next` after `previous`: number, hash, time, signature and signer.
base::Result<void> verify_header_signature(const proto::SignedHeader& previous,
                                           const proto::SignedHeader& next);

// The first version's own signature, and its seal when there is one; returns the post-quantum
// signers that the seal names.
base::Result<std::optional<proto::Signers>>
verify_rules_header_signature(const proto::SignedHeader& first, const proto::Seal* seal);

// One seal against its version; with `expected`, the seal's key must have that digest.
base::Result<void> verify_seal(const proto::SignedHeader& version, const proto::Seal& seal,
                               const std::optional<Bytes32>& expected);

// Carries the post-quantum signers `pq` in force after `previous` forward to `next`, whose
// seal (the first received with its number) is `seal` or none.
base::Result<std::optional<proto::Signers>>
check_seal_continuity(const proto::SignedHeader& previous, const proto::SignedHeader& next,
                      const std::optional<proto::Signers>& pq, const proto::Seal* seal);

// The state of the newest of `headers` (checked, oldest first): its document and directory
// from `received` (or the directory of `previous` when it still fits), the claims of
// `previous` selected again, at most `MAX_KEPT_HEADERS` headers and their seals.
base::Result<Known> build_known_rules(std::vector<proto::SignedHeader> headers,
                                      std::vector<proto::Seal> seals,
                                      std::optional<proto::Signers> pq,
                                      const proto::TrustState& received, const Known* previous,
                                      std::uint64_t now);

// The document of `newest`: its digest, its consistency, and its admins' devices.
base::Result<Document> verify_rules_document(base::ByteView bytes,
                                             const proto::SignedHeader& newest);

// The directory of `document`: its digest, its form, and its fit.
base::Result<Directory> verify_people_directory(base::ByteView bytes, const Document& document);

// The post-quantum signers that `document` names: each admins' device with a key digest in
// its post-quantum part, ascending, and the recovery key's digest; none without that part.
std::optional<proto::Signers> document_pq_signers(const Document& document);

// The records that a peer holding version `after` lacks, or none: the headers after it and
// their seals (at most `MAX_TAIL_VERSIONS`, within `MAX_TAIL_BYTES`), with the newest
// document and directory when they reach the newest version. For `after` the newest, that
// version's header and seal alone; none when `after` is newer, or older than what is kept, or
// when the records would not reach the newest version.
std::optional<proto::RulesVersions> check_rules_records_tail(const Known& known,
                                                             std::uint64_t after);

// How many leading versions fit into `budget` bytes of encoded headers and their seals. The
// first always counts.
std::size_t count_versions_within_budget(std::span<const proto::SignedHeader> headers,
                                         std::span<const proto::Seal> seals, std::size_t budget);

} // namespace quorvel::mesh
