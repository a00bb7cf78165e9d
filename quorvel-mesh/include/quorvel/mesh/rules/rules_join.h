#pragma once
// Joining between two signed versions: a device presents a `Claim` with one of three proofs,
// and every device checks it itself against the newest verified document.
//
//     ticket  it holds the secret of an invitation that the document lists
//     pass    a person's device gave its key a short-lived permission
//     vouch   a person's device said yes to it
//
// An accepted claim yields a member entry, and the device counts as a member until an admin
// signs the next version, which then lists it. Claims that fail are dropped silently; they
// are never an error of the rules. The refusal texts are for callers that explain one claim.
//
// Lenient checks leave out what depends on the present (the end of a ticket, the age of a
// vouch, the end and length of a pass, the access of the device that said yes): they are
// for claims that were accepted before and are looked at again.

#include "quorvel/mesh/rules/rules_chain.h"
#include "quorvel/mesh/rules/rules_document.h"

#include "quorvel/proto/device.h"
#include "quorvel/proto/signed_rules.h"

#include "quorvel/base/error.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace quorvel::mesh {

inline constexpr std::size_t MAX_SELECTED_CLAIMS = 5000;
// A ticket's invitation still takes claims this long after it ends.
inline constexpr std::uint64_t TICKET_GRACE_MS = 7ull * 24 * 60 * 60 * 1000;
// A pass may last at most this long from the present, and takes claims this long after it
// ends.
inline constexpr std::uint64_t MAX_PASS_AHEAD_MS = 70ull * 60 * 1000;
inline constexpr std::uint64_t PASS_GRACE_MS = 10ull * 60 * 1000;
// A yes is good for this long, and may be dated this far ahead of the present.
inline constexpr std::uint64_t VOUCH_LIFETIME_MS = 30ull * 24 * 60 * 60 * 1000;
inline constexpr std::uint64_t VOUCH_AHEAD_MS = 10ull * 60 * 1000;

inline constexpr std::string_view ALREADY_HERE_AS_OTHER =
    "this device is already here as something else";
inline constexpr std::string_view TICKET_NOT_OPEN = "its ticket is not among the open invitations";
inline constexpr std::string_view LACKS_TICKET_SECRET = "it does not have the secret of its ticket";
inline constexpr std::string_view REMOVED_AFTER_TICKET = "it was removed after its ticket was made";
inline constexpr std::string_view TICKET_FOR_OTHER_KIND =
    "its ticket is for another kind of device";
inline constexpr std::string_view TICKET_ENDED = "its ticket ended";
inline constexpr std::string_view ALREADY_HERE = "it is already here";
inline constexpr std::string_view REUSABLE_WAITS =
    "devices with a reusable ticket wait for an admin";
inline constexpr std::string_view TICKET_SPENT = "its ticket was already used or revoked";
inline constexpr std::string_view PASS_TOO_LONG =
    "its ticket lasts longer than people can make them";
inline constexpr std::string_view VOUCH_WRONG_SIGNATURE = "the yes to it has a wrong signature";
inline constexpr std::string_view VOUCH_TOO_OLD = "the yes to it is too old";
inline constexpr std::string_view NOTHING_CHANGES = "it is here already";
inline constexpr std::string_view SAYS_YES_TO_ITSELF = "a device cannot say yes to itself";
inline constexpr std::string_view VOUCHER_BELONGS_TO_NOBODY =
    "the device that said yes to it belongs to nobody here";
inline constexpr std::string_view VOUCHER_ACCESS_ENDED =
    "the access of the device that said yes to it ended";
inline constexpr std::string_view NEW_DEVICES_WAIT = "new devices wait for an admin";
inline constexpr std::string_view VOUCH_FROM_FUTURE =
    "it names a version of the rules that has not happened yet";
inline constexpr std::string_view REMOVED_SINCE = "it was removed since then";
inline constexpr std::string_view PEOPLE_ADD_NO_MACHINES =
    "people can only add devices of their own, not machines";
inline constexpr std::string_view ONLY_ADMIN_RENEWS =
    "only an admin can give this device its access again";

// The person's device that said yes to a claim, as the claim takes it over.
struct Voucher {
  std::uint32_t owner = 0;
  std::uint64_t renewed_ms = 0;
};

// A claim that holds, with the member entry it yields.
struct TakenClaim {
  proto::Claim claim;
  Member entry;
};

// The entry `claim` yields against `document` (whose newest version is `newest`), with
// `accepted` the entries taken before it in the same selection; or the refusal.
base::Result<Member> check_join_claim(const Document& document, std::uint64_t newest,
                                      std::span<const Member> accepted, const proto::Claim& claim,
                                      std::uint64_t now, bool lenient);

// The device `by` that said yes to `claim`, naming version `number`: its owner and renewal
// time, or the refusal.
base::Result<Voucher> check_voucher(const Document& document, std::uint64_t newest,
                                    std::span<const Member> accepted, const proto::Claim& claim,
                                    const EndpointId& by, std::uint64_t number, std::uint64_t now,
                                    bool lenient);

// Selects the claims that hold, in order: at most `MAX_SELECTED_CLAIMS`, the first claim of a
// device, a single-use key once, and names and host numbers of new devices once. Claims from
// `strict_from` on are checked strictly, the ones before leniently.
std::vector<TakenClaim> select_claims(const Document& document, std::uint64_t newest,
                                      std::span<const proto::Claim> claims, std::size_t strict_from,
                                      std::uint64_t now);

// The claims of a draft: claims that were accepted when they came, looked at again
// leniently.
std::vector<TakenClaim> select_claims_for_draft(const Document& document, std::uint64_t newest,
                                                std::span<const proto::Claim> claims,
                                                std::uint64_t now);

// The members at `time`: the document's devices in its order, each replaced by the entry of
// its claim when it has one, then the entries of claims by new devices.
std::vector<Member> sort_claims_into_members(const Known& known, std::uint64_t time);

// Whether `id` is a member at `time`: listed by the document, or joined by a claim that holds.
bool is_rules_member(const Known& known, const EndpointId& id, std::uint64_t time);

// One device record per member at `time`, in the same order.
std::vector<proto::Device> list_device_entries(const Known& known, std::uint64_t time);

// Replaces `known`'s claims with those that hold once `received` are taken in: a device that
// joined by a claim keeps its first one until an admin signs it in, and a new claim is
// checked strictly.
void take_in_received_claims(Known& known, std::span<const proto::Claim> received,
                             std::uint64_t now);

} // namespace quorvel::mesh
