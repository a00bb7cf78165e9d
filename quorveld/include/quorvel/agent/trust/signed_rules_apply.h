#pragma once
// Turning the network's signed rules into the rule-derived fields of the Trust: what every
// peer may do and reach on this machine, the ports between machines, the hosts behind this
// machine, the exit users, the approved subnets with the network's admin devices, and the
// rules' part of the accounts for commands.
//
// The derivation depends on the time (device ages run out), so it runs at start, whenever the
// rules, this machine's subnet offers or its exit offer change, and every 30 s. The Trust's
// setters compare before they replace, so an unchanged result wakes nobody.
//
// The keeper is in one of three states: it has current rules; it has none but knows that the
// network's rules are signed (then only local peers have rights, fail-closed); or it knows of
// no signed rules (then the control plane's grants apply).

#include "quorvel/agent/trust/run_as_accounts.h"
#include "quorvel/agent/trust/trust.h"

#include "quorvel/mesh/rules/keeper/rules_keeper.h"
#include "quorvel/mesh/rules/rules_document.h"

#include "quorvel/proto/address.h"

#include "quorvel/crypto/endpoint_id.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/error.h"
#include "quorvel/base/watch_value.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace quorvel::agent {

inline constexpr std::chrono::seconds RULES_REAPPLY_INTERVAL{30};

inline constexpr std::string_view RULES_APPLIED = "rules of the network checked and applied";
// Written at start by a machine whose rules are signed but that holds no `control_peers`.
inline constexpr std::string_view SIGNED_WITHOUT_CONTROL_PEERS =
    "this machine has signed rules but no control_peers: it counts as removed, and only "
    "trusted_peers can connect until the control plane answers";

// Every rule-derived field, as the rules say at one time.
struct DerivedRules {
  MachineGrants machines;
  std::optional<std::uint16_t> own_host;
  // Absent while the keeper knows of no signed rules.
  std::optional<SignedGrants> signed_grants;
  std::optional<RuleAccounts> accounts;
  BehindGrants behind;
  PeerSet exit_users;
  ApprovedSubnets approved;
};

// What `document` gives on machine `me` at `now_ms`, with the subnets that `me` offers and
// whether it offers itself as an exit. Devices whose age ran out get nothing; ids that are no
// valid key are dropped.
DerivedRules derive_rules_for_machine(const mesh::Document& document, const crypto::EndpointId& me,
                                      const std::vector<proto::Subnet>& offers, bool exit_offered,
                                      std::uint64_t now_ms);

// What the keeper's state gives: the document's derivation with current rules; with none but
// signed rules known, signed grants and accounts present and empty; else nothing signed.
DerivedRules derive_rules_from_keeper(const mesh::RulesKeeper& keeper, const crypto::EndpointId& me,
                                      const std::vector<proto::Subnet>& offers, bool exit_offered,
                                      std::uint64_t now_ms);

// Stores a derivation in the Trust, setter by setter; true when the signed grants changed.
bool store_derived_rules(Trust& trust, DerivedRules derived);

// The first application at serving start: applies the rules once; then, with a state folder
// and signed rules, a missing `control_peers` counts as removal (logged).
void apply_signed_rules_at_start(Trust& trust, const mesh::RulesKeeper& keeper,
                                 const crypto::EndpointId& me,
                                 const std::optional<std::filesystem::path>& state_folder,
                                 const std::vector<proto::Subnet>& offers, bool exit_offered,
                                 std::uint64_t now_ms);

// While the rules are signed, a state folder without `control_peers` means that this machine
// was removed from its network: sets `removed` and logs SIGNED_WITHOUT_CONTROL_PEERS.
void check_removed_at_start(Trust& trust, const std::filesystem::path& state_folder);

// The rules-apply task: applies the rules afresh whenever the keeper, the offers or the exit
// offer change, and every RULES_REAPPLY_INTERVAL on `clock`, logging (target
// quorveld::rules) when the signed grants changed. `offers` and `exit_offered` may be null
// (nothing offered). Ends when the keeper's change signal closes.
boost::asio::awaitable<base::Result<void>> run_rules_apply_task(
    std::shared_ptr<mesh::RulesKeeper> keeper, crypto::EndpointId me, std::shared_ptr<Trust> trust,
    std::shared_ptr<const base::WatchValue<std::vector<proto::Subnet>>> offers,
    std::shared_ptr<const base::WatchValue<bool>> exit_offered, base::Clock& clock);

} // namespace quorvel::agent
