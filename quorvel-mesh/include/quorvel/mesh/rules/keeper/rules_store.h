#pragma once
// How received versions of a network's signed rules enter its keeper: the one way in.
//
// Versions come as `TrustState` pages, from the control plane or another device. The pages of
// one answer are gathered first (`append_versions_part`), each header linked to the one
// before, the first one being one that this device asked for. The whole answer is then
// stored: a keeper without rules takes a first chain that starts at its ticket's anchor (or,
// without a ticket, the first chain it hears of); a keeper with rules takes versions that
// follow its chain. The people directory and the claims that came along are taken in, the
// control plane's lists beside the rules are kept, and the log is saved.
//
//     keeper without rules   anchored: first version = the anchor (number and header hash)
//                            else: whatever `check_first_rules_version` accepts
//     keeper with rules      `check_rules_chain` against the kept chain
//     afterwards             claims, directory, lists, saving, a change when anything differs

#include "quorvel/mesh/rules/keeper/rules_keeper.h"
#include "quorvel/mesh/rules/rules_chain.h"

#include "quorvel/proto/signed_rules.h"
#include "quorvel/proto/signed_rules_messages.h"

#include "quorvel/base/bytes.h"
#include "quorvel/base/error.h"

#include <boost/asio/awaitable.hpp>

#include <string_view>
#include <vector>

namespace quorvel::mesh {

inline constexpr std::string_view EMPTY_RULES_PART = "a part of the rules is empty";
inline constexpr std::string_view NO_RULES_TO_START_WITH = "there are no rules to start with";
inline constexpr std::string_view NOT_THE_TICKETS_RULES =
    "these are not the rules that this device's ticket is for";
inline constexpr std::string_view NO_SIGNED_RULES_YET = "this device has no signed rules yet";

// The headers of the pages of one answer read so far, oldest first.
struct GatheredVersions {
  std::vector<proto::SignedHeader> headers;
};

// Adds the headers of one page (`more`: further pages follow). A lone page (nothing gathered,
// no more to come) is taken as it is, for the store to check. Otherwise each header must
// follow the last one gathered, the first one being one that the keeper asked for
// (`NOT_ASKED_FOR`); the first that does not ends the call with its refusal, the ones before it
// staying gathered. An empty page that says more follow fails with `EMPTY_RULES_PART`.
base::Result<void> append_versions_part(const RulesKeeper& keeper, GatheredVersions& gathered,
                                        const std::vector<proto::SignedHeader>& part, bool more);

// Stores what the control plane or another device sent, all pages gathered into `received`,
// and says whether the kept rules changed. Refusals: `SAVED_RULES_DAMAGED` while the log is
// unusable, `NO_RULES_TO_START_WITH` and `NOT_THE_TICKETS_RULES` for a keeper without rules,
// and those of the chain, claim and directory checks; the keeper is unchanged by a refusal.
// The lists beside the rules and the sealing flag are taken in any case, and a change is
// signalled when the rules or the lists differ from the kept ones. A failed save is logged
// and does not fail the call. The keeper must outlive the call.
boost::asio::awaitable<base::Result<bool>> store_rules_versions(RulesKeeper& keeper,
                                                                proto::TrustState received);

// Versions gathered from another device, which is no control plane: each one newer than the
// kept ones must be signed by a device that the version before it names
// (`RulesKeeper::check_fetched_signers`; `ONLY_FROM_CONTROL` of kind PermissionDenied, nothing
// stored); then stored as `store_rules_versions` stores, except that the control plane's lists
// beside the rules and the sealing flag stay as the control plane gave them last. The keeper
// must outlive the call.
boost::asio::awaitable<base::Result<bool>> store_fetched_rules(RulesKeeper& keeper,
                                                               proto::RulesVersions fetched);

// Whether `error` is `store_fetched_rules`'s refusal of a version that only the control plane
// may bring.
bool is_only_from_control(const base::Error& error);

// After the control plane took a version that this device made: stores the newer chain
// `received` (checked against the kept chain without the lock) when it is still newer than the
// kept rules, and says whether it was. The claims and the control plane's lists stay. Fails
// with `NO_SIGNED_RULES_YET` for a keeper without rules, and with the chain check's refusal.
// The keeper must outlive the call.
boost::asio::awaitable<base::Result<bool>> add_newer_rules(RulesKeeper& keeper,
                                                           proto::RulesVersions received);

// Takes a received people directory into rules being built: empty bytes, or the bytes the
// rules hold already, keep the directory; other bytes must be the directory of the rules'
// document (the refusals of `verify_people_directory`).
base::Result<void> apply_people_directory(Known& rules, base::ByteView directory);

// Whether two verified states differ in anything that is kept: the headers, the document, the
// directory, the claims, the seals and the post-quantum keys.
bool rules_differ(const Known& a, const Known& b);

} // namespace quorvel::mesh
