#pragma once
// The keeper of one network's signed rules on a device, and its small operations: which
// versions to ask for, whether received versions may be taken, when the rules log is written,
// when a peer is told about the newest version again, and which problem a page shows.
//
// A keeper holds the verified rules (a shared `Known`, replaced whole and never changed in
// place), the anchor of the ticket the device joined with until it has versions, and its log
// file "signed_rules" in the state folder. Its state, its folder and its table of offers each
// have a lock of their own; readers copy what they need out under the lock and let go. The
// folder lock may be taken inside the state lock, never the other way round.

#include "quorvel/mesh/rules_chain.h"
#include "quorvel/mesh/rules_log.h"

#include "quorvel/proto/device.h"
#include "quorvel/proto/signed_rules.h"

#include "quorvel/base/bytes.h"
#include "quorvel/base/clock.h"
#include "quorvel/base/error.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::mesh {

// A peer is told about one newest version at most once in this long.
inline constexpr std::chrono::seconds RULES_OFFER_INTERVAL{600};

// Shown as it is when a peer brings a version made with the recovery key (kind
// PermissionDenied, so that callers can tell it from a version that fails its checks).
inline constexpr std::string_view ONLY_FROM_CONTROL =
    "a recovery code was used, and only the control plane can bring that version of the rules";
inline constexpr std::string_view NOT_ASKED_FOR =
    "these are not the versions that this device asked for";
// "{}" is the note about the saved rules.
inline constexpr std::string_view SAVED_RULES_DAMAGED = "the saved rules are damaged: {}";

// What the keeper knows of the network's rules.
struct KeeperState {
  // While there are no rules, the first version taken must be exactly this one.
  std::optional<TicketAnchor> ticket_anchor;
  // The document name of the first version taken; empty until then.
  base::Bytes network_name;
  // Why the saved rules cannot be used; while set, nothing is saved.
  std::optional<std::string> load_problem;
  // The last problem of keeping the rules in step.
  std::optional<std::string> problem;
  // The proof with which this device joined.
  std::optional<OwnClaim> own_claim;
  // The verified rules, newest version last.
  std::shared_ptr<const Known> rules;
  // The log file holds this state, or newer rules of the same network.
  bool saved = false;
};

// When a peer was last offered a version, and which.
struct RulesOffer {
  std::uint64_t number = 0;
  base::Clock::time_point at;
};

struct RulesKeeper {
  // Set once.
  proto::EndpointId device;
  // The control plane whose network these rules are; its id is the log file's first field.
  proto::EndpointId control;

  std::mutex state_mutex;
  KeeperState state; // guarded by state_mutex

  std::mutex folder_mutex;
  std::optional<std::filesystem::path> folder; // guarded by folder_mutex

  std::mutex offers_mutex;
  std::map<proto::EndpointId, RulesOffer> offers; // guarded by offers_mutex
};

// Takes fetched versions into the keeper once they may be taken: checks them against its rules,
// replaces them when newer and saves the log. Given by the keeper's owner.
using SaveRulesForNetwork =
    std::function<base::Result<bool>(RulesKeeper& keeper, const proto::TrustState& versions)>;

// The newest version held; with no versions but a ticket, the one before the ticket's (0 for a
// ticket of version 0), so that the ticket's version comes first; else none. Clients ask for
// the versions after it.
std::optional<std::uint64_t> newest_rules_number(RulesKeeper& keeper);

// Whether a header that this device asked for on its own may be taken: with rules, as
// `check_received_header` decides; without, only the version of the ticket's anchor, else
// `NOT_ASKED_FOR`.
base::Result<void> check_received_rules_versions(RulesKeeper& keeper,
                                                 const proto::SignedHeader& received);

// Versions fetched from another device: each one newer than the newest held must be signed by
// a signer of the version before it, since a version made with the recovery key comes only
// from the control plane (`ONLY_FROM_CONTROL`, and `save` is not called). Then gives what
// `save` gives. Holds the state lock only to copy the current rules.
base::Result<bool> store_fetched_rules(RulesKeeper& keeper, const proto::TrustState& fetched,
                                       const SaveRulesForNetwork& save);

// Writes the log from `state`, which the caller holds `keeper.state_mutex` for. Without a
// folder nothing is written; with a load problem it fails with `SAVED_RULES_DAMAGED` and the
// file stays. A log of the same network with a newer version is never replaced by an older
// one: it stays and counts as saved. The saved flag is set on success and left on failure.
base::Result<void> save_rules_log(RulesKeeper& keeper, KeeperState& state);

// Whether the caller should offer the newest version to `peer` now: false without versions,
// and while the peer was offered that same version less than `RULES_OFFER_INTERVAL` before
// `now`; true records the offer.
bool offer_newest_to_peer(RulesKeeper& keeper, const proto::EndpointId& peer,
                          base::Clock::time_point now);

// A copy of the load problem, else of the other problem; none when there is neither.
std::optional<std::string> rules_problem_text(RulesKeeper& keeper);

// The log record of `state`: the keeper's control plane, the network name, the anchor and own
// claim, and the versions, documents, claims and seals of the rules (empty without rules).
SavedRules rules_log_record(const RulesKeeper& keeper, const KeeperState& state);

// The log in `folder`; none when it is missing, cannot be read or decoded, or is the log of
// another control plane's network.
std::optional<SavedRules> read_rules_log_file(const std::filesystem::path& folder,
                                              std::string_view file_name,
                                              const proto::EndpointId& control);

} // namespace quorvel::mesh
