/*
 * Holds who may do what here and answers each question from an immutable State. A setter hands a
 * change to publish, which builds a new State from the current one under a lock and swaps the
 * pointer, so readers work on a consistent snapshot without holding the lock. When answers may
 * have changed, wake raises the generation counter and wait_until_permission_revoked checks its
 * peer again. Permissions go by rank: local peers first, then the removed mark, then the signed
 * grants, and the control plane's grants only when there are no signed ones.
 */
#include "quorvel/agent/trust/trust.h"

#include "all_ports.h"

#include <algorithm>
#include <utility>

namespace quorvel::agent {
namespace {

// Drops the entries whose value `keep` rejects, so that an entry granting nothing and a missing
// entry compare equal later.
template <class Map, class Keep> Map kept_entries(Map map, Keep keep) {
  std::erase_if(map, [&](const auto& entry) { return !keep(entry.second); });
  return map;
}

// Grants compare equal when they are the same shared grant or hold equal lists.
bool same_behind(const BehindGrants& stored, const BehindGrants& fresh) {
  // With equal sizes, finding each stored key in `fresh` is enough to show that the key sets
  // match.
  if (stored.size() != fresh.size()) {
    return false;
  }
  return std::ranges::all_of(stored, [&](const auto& entry) {
    auto found = fresh.find(entry.first);
    if (found == fresh.end()) {
      return false;
    }
    // The same pointer settles it without comparing lists and covers two null grants; below, a
    // null beside a real grant is unequal.
    if (found->second == entry.second) {
      return true;
    }
    return found->second != nullptr && entry.second != nullptr && *found->second == *entry.second;
  });
}

} // namespace

struct Trust::State {
  // None means the rules are not signed and the control plane's grants count; present but empty
  // means signed rules that grant nothing.
  std::optional<SignedGrants> signed_grants;
  ControlExpiries control_expiries;
  PeerPermissions control;
  PeerPorts ports;
  BehindGrants behind;
  MachineGrants machines;
  std::optional<std::uint16_t> own_host;
  PeerSet exit_users;
  ApprovedSubnets approved;
  // Stays set until the control plane's port list arrives; it blocks ports only while there are no
  // signed grants.
  bool ports_off = false;
  // Overrides signed and control grants alike; local peers keep their permissions.
  bool removed = false;

  // Whether the control-plane grant of `peer` ended at or before `now_ms`.
  bool control_expired(const crypto::EndpointId& peer, std::uint64_t now_ms) const {
    // A peer without an expiry does not expire. An expiry equal to `now_ms` already counts as
    // ended: with 1000 and 1000 the grant is over.
    auto found = control_expiries.find(peer);
    return found != control_expiries.end() && found->second <= now_ms;
  }
  // Whether the answers that only the signed rules give are nothing.
  bool rules_answer_nothing() const { return removed || !signed_grants; }
};

struct Trust::Step {
  // The state to publish; none when nothing changes.
  std::optional<State> next;
  // Whether an answer may have changed, so that the watchers are woken.
  bool wakes = false;
};

Trust::Trust(TrustedPeers local, const base::Clock& clock)
    : local_(std::move(local)), clock_(clock), state_(std::make_shared<const State>()),
      generation_(std::make_shared<TrustGenerationCell>(TrustGeneration{})) {}

// Marks the generation closed, so a waiter that holds the cell but not the Trust ends its wait
// instead of waiting for ever.
Trust::~Trust() {
  std::lock_guard lock(wake_mu_);
  generation_->set(TrustGeneration{generation_->current().value.counter, true});
}

std::shared_ptr<const Trust::State> Trust::state() const {
  std::lock_guard lock(state_mu_);
  return state_;
}

// Runs `change` under the lock, so two updates cannot overwrite one another. The result is whether
// the watchers were woken, not whether a new State was stored.
template <class Change> bool Trust::publish(Change change) {
  bool wakes = false;
  {
    std::lock_guard lock(state_mu_);
    Step step = change(*state_);
    if (!step.next) {
      return false;
    }
    state_ = std::make_shared<const State>(std::move(*step.next));
    wakes = step.wakes;
  }
  // Waking after the swap lets a woken waiter find the new State; waking before it could have the
  // waiter check the old one and go back to waiting.
  if (wakes) {
    wake();
  }
  return wakes;
}

std::uint64_t Trust::now_ms() const {
  return clock_.unix_time_ms();
}

proto::Permissions Trust::permissions_in(const State& state, const crypto::EndpointId& peer) const {
  if (local_.contains(peer)) {
    return proto::ALL_PERMISSIONS;
  }
  if (state.removed) {
    return {};
  }
  // A peer missing from the signed grants gets nothing: there is no falling back to a control
  // plane grant.
  if (state.signed_grants) {
    auto found = state.signed_grants->permissions.find(peer);
    return found != state.signed_grants->permissions.end() ? found->second : proto::Permissions{};
  }
  if (state.control_expired(peer, now_ms())) {
    return {};
  }
  auto found = state.control.find(peer);
  return found != state.control.end() ? found->second : proto::Permissions{};
}

proto::PortRanges Trust::ports_in(const State& state, const crypto::EndpointId& peer) const {
  // Until the control plane's port list is known nobody gets a port, local
  // peers included.
  if (state.ports_off && !state.signed_grants) {
    return {};
  }
  // Comes before the removed check, so a local peer gets all ports even on a removed machine.
  if (local_.contains(peer)) {
    return {detail::ALL_PORTS};
  }
  if (state.removed) {
    return {};
  }
  if (state.signed_grants) {
    auto found = state.signed_grants->ports.find(peer);
    return found != state.signed_grants->ports.end() ? found->second : proto::PortRanges{};
  }
  if (state.control_expired(peer, now_ms())) {
    return {};
  }
  auto found = state.ports.find(peer);
  return found != state.ports.end() ? found->second : proto::PortRanges{};
}

proto::Permissions Trust::peer_permissions(const crypto::EndpointId& peer) const {
  return permissions_in(*state(), peer);
}

proto::PortRanges Trust::peer_ports(const crypto::EndpointId& peer) const {
  return ports_in(*state(), peer);
}

bool Trust::peer_has_any_access(const crypto::EndpointId& peer) const {
  // One snapshot serves both questions, so the answer cannot mix two States. While ports are off
  // without signed grants it is no, even for a peer with permissions.
  const std::shared_ptr<const State> now = state();
  if (now->ports_off && !now->signed_grants) {
    return false;
  }
  return permissions_in(*now, peer).bits != 0 || !ports_in(*now, peer).empty();
}

// Local peers are not added here, and an expired control grant stays in the list until
// purge_expired_control takes it out.
PeerPermissions Trust::peers_with_permissions() const {
  const std::shared_ptr<const State> now = state();
  if (now->removed) {
    return {};
  }
  return now->signed_grants ? now->signed_grants->permissions : now->control;
}

bool Trust::is_signed() const {
  return state()->signed_grants.has_value();
}

bool Trust::is_removed() const {
  return state()->removed;
}

bool Trust::is_ports_off() const {
  return state()->ports_off;
}

std::shared_ptr<const BehindGrant> Trust::behind_for_peer(const crypto::EndpointId& peer) const {
  const std::shared_ptr<const State> now = state();
  if (now->rules_answer_nothing()) {
    return nullptr;
  }
  auto found = now->behind.find(peer);
  return found != now->behind.end() ? found->second : nullptr;
}

MachineGrant Trust::machine_for_peer(const crypto::EndpointId& peer) const {
  const std::shared_ptr<const State> now = state();
  if (now->rules_answer_nothing()) {
    return {};
  }
  auto found = now->machines.find(peer);
  return found != now->machines.end() ? found->second : MachineGrant{};
}

MachineGrants Trust::machines_snapshot() const {
  const std::shared_ptr<const State> now = state();
  if (now->rules_answer_nothing()) {
    return {};
  }
  return now->machines;
}

bool Trust::peer_may_use_exit(const crypto::EndpointId& peer) const {
  const std::shared_ptr<const State> now = state();
  return !now->rules_answer_nothing() && now->exit_users.contains(peer);
}

std::vector<proto::Subnet> Trust::approved_subnets_for_peer(const crypto::EndpointId& peer) const {
  const std::shared_ptr<const State> now = state();
  if (now->rules_answer_nothing() || !now->approved.admins.contains(peer)) {
    return {};
  }
  return now->approved.subnets;
}

std::optional<std::uint16_t> Trust::own_host() const {
  return state()->own_host;
}

// The counter is read and raised under wake_mu_, so two wakes at once cannot both store the same
// number.
void Trust::wake() {
  std::lock_guard lock(wake_mu_);
  generation_->set(TrustGeneration{generation_->current().value.counter + 1, false});
}

// Each setter's change reads its argument and copies from it, since it may run
// again.

bool Trust::set_trust_control(PeerPermissions control) {
  // Peers without a known permission bit are dropped first, so a list that differs only in such
  // peers changes nothing and wakes nobody.
  control = kept_entries(std::move(control), [](proto::Permissions bits) {
    return (bits.bits & proto::ALL_PERMISSIONS.bits) != 0;
  });
  return publish([&](const State& current) -> Step {
    if (current.control == control) {
      return {};
    }
    State next = current;
    next.control = control;
    return {std::move(next), true};
  });
}

bool Trust::set_trust_control_expiries(ControlExpiries expiries) {
  return publish([&](const State& current) -> Step {
    if (current.control_expiries == expiries) {
      return {};
    }
    State next = current;
    next.control_expiries = expiries;
    return {std::move(next), true};
  });
}

bool Trust::set_trust_control_ports(PeerPorts ports) {
  ports =
      kept_entries(std::move(ports), [](const proto::PortRanges& list) { return !list.empty(); });
  return publish([&](const State& current) -> Step {
    // An equal list still has to go through while ports are off, because the arrival of the list
    // is what turns them on.
    if (!current.ports_off && current.ports == ports) {
      return {};
    }
    State next = current;
    next.ports_off = false;
    next.ports = ports;
    return {std::move(next), true};
  });
}

bool Trust::set_trust_signed(std::optional<SignedGrants> value) {
  return publish([&](const State& current) -> Step {
    const bool same = current.signed_grants == value;
    // Signed rules replace the control plane's grants, changed or not.
    const bool clears = value && (!current.control.empty() || !current.control_expiries.empty() ||
                                  !current.ports.empty());
    // An equal value stops here only when no control plane grants are left; otherwise these are
    // cleared without a wake. A different value is stored and wakes the watchers.
    if (same && !clears) {
      return {};
    }
    State next = current;
    if (value) {
      next.control.clear();
      next.control_expiries.clear();
      next.ports.clear();
    }
    if (!same) {
      // Rules no longer signed take the machines with them.
      if (!value) {
        next.machines.clear();
      }
      next.signed_grants = value;
    }
    // Emptying the control plane's maps alone changes no answer: the signed
    // rules hid them.
    return {std::move(next), !same};
  });
}

bool Trust::set_trust_behind(BehindGrants behind) {
  return publish([&](const State& current) -> Step {
    if (same_behind(current.behind, behind)) {
      return {};
    }
    State next = current;
    next.behind = behind;
    return {std::move(next), true};
  });
}

bool Trust::set_trust_machines(MachineGrants machines, std::optional<std::uint16_t> own_host) {
  return publish([&](const State& current) -> Step {
    if (current.machines == machines && current.own_host == own_host) {
      return {};
    }
    State next = current;
    next.machines = machines;
    next.own_host = own_host;
    return {std::move(next), true};
  });
}

bool Trust::set_trust_exit_users(PeerSet exit_users) {
  return publish([&](const State& current) -> Step {
    if (current.exit_users == exit_users) {
      return {};
    }
    State next = current;
    next.exit_users = exit_users;
    return {std::move(next), true};
  });
}

void Trust::set_trust_approved(std::vector<proto::Subnet> subnets, PeerSet admins) {
  publish([&](const State& current) -> Step {
    State next = current;
    next.approved = ApprovedSubnets{subnets, admins};
    return {std::move(next), false};
  });
}

bool Trust::set_trust_removed(bool removed) {
  return publish([&](const State& current) -> Step {
    if (current.removed == removed) {
      return {};
    }
    State next = current;
    next.removed = removed;
    return {std::move(next), true};
  });
}

void Trust::set_trust_ports_off() {
  publish([](const State& current) -> Step {
    if (current.ports_off) {
      return {};
    }
    State next = current;
    next.ports_off = true;
    // No wake: peer_permissions does not read ports_off, so a wait on a permission has nothing new
    // to see.
    return {std::move(next), false};
  });
}

// Turns expiry into a published change: an expired grant already answers nothing, but time passing
// wakes no watcher, and this removal does.
bool Trust::purge_expired_control(std::uint64_t now) {
  return publish([&](const State& current) -> Step {
    if (current.signed_grants) {
      return {};
    }
    std::vector<crypto::EndpointId> ended;
    for (const auto& [peer, expiry] : current.control_expiries) {
      // The expiry entry itself stays, so peers already taken out of both maps are skipped;
      // otherwise each purge would publish and wake again.
      if (expiry <= now && (current.control.contains(peer) || current.ports.contains(peer))) {
        ended.push_back(peer);
      }
    }
    if (ended.empty()) {
      return {};
    }
    State next = current;
    for (const crypto::EndpointId& peer : ended) {
      next.control.erase(peer);
      next.ports.erase(peer);
    }
    return {std::move(next), true};
  });
}

std::shared_ptr<Trust> new_trust(TrustedPeers local, const base::Clock& clock) {
  return std::make_shared<Trust>(std::move(local), clock);
}

// Ends once the peer lacks the permission or Trust is gone. It keeps only a weak pointer and the
// cell, so a long wait does not keep Trust alive.
boost::asio::awaitable<base::Result<void>>
wait_until_permission_revoked(std::weak_ptr<const Trust> trust, crypto::EndpointId peer,
                              proto::Permission permission) {
  std::shared_ptr<const TrustGenerationCell> cell;
  if (std::shared_ptr<const Trust> held = trust.lock()) {
    cell = held->generation_cell();
  } else {
    co_return base::Result<void>{};
  }
  // The version is read before each check, so a change between the check and
  // the wait wakes the wait at once.
  TrustGenerationCell::Seen seen = cell->current();
  for (;;) {
    if (seen.value.closed) {
      co_return base::Result<void>{};
    }
    {
      // The strong pointer ends with this block; held across the wait below, it would keep Trust
      // from being destroyed and closing the cell.
      std::shared_ptr<const Trust> held = trust.lock();
      if (!held || !held->peer_permissions(peer).contains(permission)) {
        co_return base::Result<void>{};
      }
    }
    base::Result<TrustGenerationCell::Seen> next = co_await cell->changed_since(seen.version);
    if (!next) {
      co_return std::unexpected(next.error());
    }
    seen = std::move(*next);
  }
}

} // namespace quorvel::agent
