#pragma once
// Drafts of the next version of a network's signed rules, and sealing a draft into that
// version.
//
// Every change of the rules, whoever asks for it, takes one path on the device that signs it:
//
//     begin_rules_draft     the newest verified version, with the devices that joined since
//     draft steps           rules_draft_people.h, rules_draft_rules.h; each checks its input and
//                           refuses, or changes the draft and returns what it made
//     bind_device_pq_key    post-quantum key digests the draft still lacks
//     sign_rules_draft      prunes, encodes, checks, signs and seals; or finds no change
//
// A draft is a plain value of the task that makes the change; a refused step drops it. The
// first version of a network is drafted from the control plane's tables instead
// (rules_first_version.h) and sealed the same way.

#include "quorvel/mesh/rules/rules_chain.h"
#include "quorvel/mesh/rules/rules_document.h"
#include "quorvel/mesh/rules/rules_signing.h"

#include "quorvel/proto/control_reply.h"
#include "quorvel/proto/device.h"
#include "quorvel/proto/signed_rules.h"

#include "quorvel/base/bytes.h"
#include "quorvel/base/error.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::mesh {

inline constexpr std::string_view NO_PEOPLE_LIST_YET =
    "this device does not have the list of people yet";
inline constexpr std::string_view NO_PQ_KEY_RECORDED_YET =
    "the rules do not record a post-quantum key for this admin's device yet. Another admin's "
    "device adds it the next time it is online; until then, change the rules there";
inline constexpr std::string_view OTHER_PQ_KEY_RECORDED =
    "the rules record another post-quantum key for this device than it has";
// Shared by the draft steps.
inline constexpr std::string_view DEVICE_NAMED_NOT_FOUND = "device {} not found";
inline constexpr std::string_view PERSON_NOT_FOUND = "person not found";

// Invitations, removed devices and spent passes stay in the rules this long after they end.
inline constexpr std::uint64_t ENDED_INVITE_KEPT_MS = 7ull * 24 * 60 * 60 * 1000;
inline constexpr std::uint64_t REMOVED_DEVICE_KEPT_MS = 60ull * 24 * 60 * 60 * 1000;
inline constexpr std::uint64_t SPENT_PASS_KEPT_MS = 10ull * 60 * 1000;
// Names of new members are cut to this many bytes before a "-2" or "-3" goes after them.
inline constexpr std::size_t MAX_NEW_NAME_BASE_BYTES = 56;
inline constexpr std::string_view NEW_DEVICE_NAME = "device";

// The recovery key of the next version.
struct DraftRecovery {
  // An Ed25519 public key; the header's `recovery`.
  EndpointId key;
  // The key digest of its ML-DSA-65 half; the document's `pq.recovery`.
  std::optional<Bytes32> pq;

  friend bool operator==(const DraftRecovery&, const DraftRecovery&) = default;
};

// The next version while it is prepared.
struct RulesDraft {
  Document document;
  Directory directory;
  // The number the next version gets.
  std::uint64_t number = 0;
  // When the draft was begun, milliseconds since 1970: "now" for every step and for sealing.
  std::uint64_t time_ms = 0;
  // The device that drafts; steps keep an admin from removing itself.
  EndpointId by;
  std::optional<DraftRecovery> recovery;
};

// A new version as it is handed on, in the fields of `proto::TrustState`.
struct SealedVersion {
  // Exactly one: the new version.
  std::vector<proto::SignedHeader> headers;
  base::Bytes document;
  base::Bytes directory;
  // Its seal, when the rules are post-quantum.
  std::vector<proto::Seal> seals;

  friend bool operator==(const SealedVersion&, const SealedVersion&) = default;
};

// The draft of the version after `known`'s newest, begun by `device` at `now`: the devices that
// joined by a claim that still holds become members (their tickets and passes are spent), with
// names and host numbers of their own. Refusal: `NO_PEOPLE_LIST_YET` when `known` has no
// people directory.
base::Result<RulesDraft> begin_rules_draft(const Known& known, const EndpointId& device,
                                           std::uint64_t now);

// Seals `draft` into the next version after `known` (absent for the first version), signed by
// `keys`: this device's keys, or the recovery key's in a recovery. Absent when the draft
// changes nothing (the comparison comes before ended entries are pruned). Refusals: every
// refusal of the directory and document checks, `NO_PQ_KEY_RECORDED_YET` and
// `OTHER_PQ_KEY_RECORDED` when `keys` do not fit the post-quantum keys the rules record.
base::Result<std::optional<SealedVersion>> sign_rules_draft(RulesDraft draft, const Known* known,
                                                            const SigningKeys& keys);

// Whether `bind_device_pq_key` makes a post-quantum part that the document lacks.
enum class MissingPqPart { Leave, Create };

// Records in `document`'s post-quantum part the key digests of `keys` (when they are a member's)
// and of each binding of a member that holds, for members that have none yet; a digest already
// recorded stays. Changes nothing else.
void bind_device_pq_key(Document& document, const SigningKeys& keys, MissingPqPart missing,
                        std::span<const proto::Binding> bindings);

// The index of the first member named `text` (trimmed), or whose id in lower-case hex is it.
// Refusal: `DEVICE_NAMED_NOT_FOUND` with the trimmed text.
base::Result<std::size_t> find_member_by_name_or_id(std::span<const Member> members,
                                                    std::string_view text);

// Person `number` as the control plane lists people: address, name and time from the directory,
// role from the document, and how many members the person owns. Refusal: `PERSON_NOT_FOUND`
// unless the person is in both.
base::Result<proto::User> person_entry_by_number(const RulesDraft& draft, std::uint32_t number);

// `member`'s device entry at the draft's time, its owner by e-mail address.
proto::Device device_entry_with_owner(const RulesDraft& draft, const Member& member);

// The document's next number, which is then counted on (it stays at the largest one).
std::uint32_t take_next_number(Document& document);

// The highest host number that no member uses, or none when all are taken.
std::optional<std::uint16_t> pick_free_host_number(std::span<const Member> members);

// A name that no member of the draft has and no rule names: `wished` (when it is a device name,
// cut to `MAX_NEW_NAME_BASE_BYTES`) or `NEW_DEVICE_NAME`, then with "-2", "-3", ... after it.
std::string make_unique_device_name(const RulesDraft& draft, std::string_view wished);

} // namespace quorvel::mesh
