#include "quorvel/agent/trust/trust.h"

#include "all_ports.h"

#include <algorithm>
#include <utility>

namespace quorvel::agent {
namespace {

template <class Map, class Keep> Map kept_entries(Map map, Keep keep) {
  std::erase_if(map, [&](const auto& entry) { return !keep(entry.second); });
  return map;
}

// Grants compare equal when they are the same shared grant or hold equal lists.
bool same_behind(const BehindGrants& stored, const BehindGrants& fresh) {
  if (stored.size() != fresh.size()) {
    return false;
  }
  return std::ranges::all_of(stored, [&](const auto& entry) {
    auto found = fresh.find(entry.first);
    if (found == fresh.end()) {
      return false;
    }
    if (found->second == entry.second) {
      return true;
    }
    return found->second != nullptr && entry.second != nullptr && *found->second == *entry.second;
  });
}

} // namespace

Trust::Trust(TrustedPeers local, const base::Clock& clock)
    : local_(std::move(local)), clock_(clock),
      generation_(std::make_shared<TrustGenerationCell>(TrustGeneration{})) {}

Trust::~Trust() {
  std::lock_guard lock(wake_mu_);
  generation_->set(TrustGeneration{generation_->current().value.counter, true});
}

std::uint64_t Trust::now_ms() const {
  return clock_.unix_time_ms();
}

bool Trust::control_expired_locked(const crypto::EndpointId& peer, std::uint64_t now) const {
  std::shared_lock lock(control_expiries_mu_);
  auto found = control_expiries_.find(peer);
  return found != control_expiries_.end() && found->second <= now;
}

proto::Permissions Trust::peer_permissions(const crypto::EndpointId& peer) const {
  if (local_.contains(peer)) {
    return proto::ALL_PERMISSIONS;
  }
  if (removed_.load()) {
    return {};
  }
  std::shared_lock signed_lock(signed_mu_);
  if (signed_) {
    auto found = signed_->permissions.find(peer);
    return found != signed_->permissions.end() ? found->second : proto::Permissions{};
  }
  if (control_expired_locked(peer, now_ms())) {
    return {};
  }
  std::shared_lock lock(control_mu_);
  auto found = control_.find(peer);
  return found != control_.end() ? found->second : proto::Permissions{};
}

proto::PortRanges Trust::peer_ports(const crypto::EndpointId& peer) const {
  std::shared_lock signed_lock(signed_mu_);
  // Until the control plane's port list is known nobody gets a port, local peers included.
  if (ports_off_.load() && !signed_) {
    return {};
  }
  if (local_.contains(peer)) {
    return {detail::ALL_PORTS};
  }
  if (removed_.load()) {
    return {};
  }
  if (signed_) {
    auto found = signed_->ports.find(peer);
    return found != signed_->ports.end() ? found->second : proto::PortRanges{};
  }
  if (control_expired_locked(peer, now_ms())) {
    return {};
  }
  std::shared_lock lock(ports_mu_);
  auto found = ports_.find(peer);
  return found != ports_.end() ? found->second : proto::PortRanges{};
}

bool Trust::peer_has_any_access(const crypto::EndpointId& peer) const {
  if (ports_off_.load() && !is_signed()) {
    return false;
  }
  return peer_permissions(peer).bits != 0 || !peer_ports(peer).empty();
}

PeerPermissions Trust::peers_with_permissions() const {
  if (removed_.load()) {
    return {};
  }
  {
    std::shared_lock lock(signed_mu_);
    if (signed_) {
      return signed_->permissions;
    }
  }
  std::shared_lock lock(control_mu_);
  return control_;
}

bool Trust::is_signed() const {
  std::shared_lock lock(signed_mu_);
  return signed_.has_value();
}

std::shared_ptr<const BehindGrant> Trust::behind_for_peer(const crypto::EndpointId& peer) const {
  if (removed_.load() || !is_signed()) {
    return nullptr;
  }
  std::shared_lock lock(behind_mu_);
  auto found = behind_.find(peer);
  return found != behind_.end() ? found->second : nullptr;
}

MachineGrant Trust::machine_for_peer(const crypto::EndpointId& peer) const {
  if (removed_.load() || !is_signed()) {
    return {};
  }
  std::shared_lock lock(machines_mu_);
  auto found = machines_.find(peer);
  return found != machines_.end() ? found->second : MachineGrant{};
}

MachineGrants Trust::machines_snapshot() const {
  if (removed_.load() || !is_signed()) {
    return {};
  }
  std::shared_lock lock(machines_mu_);
  return machines_;
}

bool Trust::peer_may_use_exit(const crypto::EndpointId& peer) const {
  if (removed_.load() || !is_signed()) {
    return false;
  }
  std::shared_lock lock(exit_users_mu_);
  return exit_users_.contains(peer);
}

std::vector<proto::Subnet> Trust::approved_subnets_for_peer(const crypto::EndpointId& peer) const {
  if (removed_.load() || !is_signed()) {
    return {};
  }
  std::shared_lock lock(approved_mu_);
  return approved_.admins.contains(peer) ? approved_.subnets : std::vector<proto::Subnet>{};
}

std::optional<std::uint16_t> Trust::own_host() const {
  std::shared_lock lock(own_host_mu_);
  return own_host_;
}

void Trust::wake() {
  std::lock_guard lock(wake_mu_);
  generation_->set(TrustGeneration{generation_->current().value.counter + 1, false});
}

bool Trust::set_trust_control(PeerPermissions control) {
  control = kept_entries(std::move(control), [](proto::Permissions bits) {
    return (bits.bits & proto::ALL_PERMISSIONS.bits) != 0;
  });
  {
    std::unique_lock lock(control_mu_);
    if (control_ == control) {
      return false;
    }
    control_ = std::move(control);
  }
  wake();
  return true;
}

bool Trust::set_trust_control_expiries(ControlExpiries expiries) {
  {
    std::unique_lock lock(control_expiries_mu_);
    if (control_expiries_ == expiries) {
      return false;
    }
    control_expiries_ = std::move(expiries);
  }
  wake();
  return true;
}

bool Trust::set_trust_control_ports(PeerPorts ports) {
  ports =
      kept_entries(std::move(ports), [](const proto::PortRanges& list) { return !list.empty(); });
  const bool was_off = ports_off_.exchange(false);
  bool differs = false;
  {
    std::unique_lock lock(ports_mu_);
    if (ports_ != ports) {
      ports_ = std::move(ports);
      differs = true;
    }
  }
  if (!was_off && !differs) {
    return false;
  }
  wake();
  return true;
}

bool Trust::set_trust_signed(std::optional<SignedGrants> value) {
  // Signed rules replace the control plane's grants, changed or not; one lock at a time.
  if (value) {
    {
      std::unique_lock lock(control_mu_);
      control_.clear();
    }
    {
      std::unique_lock lock(control_expiries_mu_);
      control_expiries_.clear();
    }
    {
      std::unique_lock lock(ports_mu_);
      ports_.clear();
    }
  }
  {
    std::unique_lock lock(signed_mu_);
    if (signed_ == value) {
      return false;
    }
    signed_ = std::move(value);
  }
  if (!is_signed()) {
    std::unique_lock lock(machines_mu_);
    machines_.clear();
  }
  wake();
  return true;
}

bool Trust::set_trust_behind(BehindGrants behind) {
  {
    std::unique_lock lock(behind_mu_);
    if (same_behind(behind_, behind)) {
      return false;
    }
    behind_ = std::move(behind);
  }
  wake();
  return true;
}

bool Trust::set_trust_machines(MachineGrants machines, std::optional<std::uint16_t> own_host) {
  {
    std::unique_lock machines_lock(machines_mu_);
    std::unique_lock own_host_lock(own_host_mu_);
    if (machines_ == machines && own_host_ == own_host) {
      return false;
    }
    machines_ = std::move(machines);
    own_host_ = own_host;
    own_host_lock.unlock();
  }
  wake();
  return true;
}

bool Trust::set_trust_exit_users(PeerSet exit_users) {
  {
    std::unique_lock lock(exit_users_mu_);
    if (exit_users_ == exit_users) {
      return false;
    }
    exit_users_ = std::move(exit_users);
  }
  wake();
  return true;
}

void Trust::set_trust_approved(std::vector<proto::Subnet> subnets, PeerSet admins) {
  std::unique_lock lock(approved_mu_);
  approved_ = ApprovedSubnets{std::move(subnets), std::move(admins)};
}

bool Trust::set_trust_removed(bool removed) {
  if (removed_.exchange(removed) == removed) {
    return false;
  }
  wake();
  return true;
}

void Trust::set_trust_ports_off() {
  ports_off_.store(true);
}

bool Trust::purge_expired_control(std::uint64_t now) {
  if (is_signed()) {
    return false;
  }
  std::vector<crypto::EndpointId> ended;
  {
    std::shared_lock lock(control_expiries_mu_);
    for (const auto& [peer, expiry] : control_expiries_) {
      if (expiry <= now) {
        ended.push_back(peer);
      }
    }
  }
  if (ended.empty()) {
    return false;
  }
  bool removed_any = false;
  {
    std::unique_lock lock(control_mu_);
    for (const crypto::EndpointId& peer : ended) {
      removed_any |= control_.erase(peer) != 0;
    }
  }
  {
    std::unique_lock lock(ports_mu_);
    for (const crypto::EndpointId& peer : ended) {
      removed_any |= ports_.erase(peer) != 0;
    }
  }
  if (removed_any) {
    wake();
  }
  return removed_any;
}

std::shared_ptr<Trust> new_trust(TrustedPeers local, const base::Clock& clock) {
  return std::make_shared<Trust>(std::move(local), clock);
}

boost::asio::awaitable<base::Result<void>>
wait_until_permission_revoked(std::weak_ptr<const Trust> trust, crypto::EndpointId peer,
                              proto::Permission permission) {
  std::shared_ptr<const TrustGenerationCell> cell;
  if (std::shared_ptr<const Trust> held = trust.lock()) {
    cell = held->generation_cell();
  } else {
    co_return base::Result<void>{};
  }
  // The version is read before each check, so a change between the check and the wait wakes
  // the wait at once.
  TrustGenerationCell::Seen seen = cell->current();
  for (;;) {
    if (seen.value.closed) {
      co_return base::Result<void>{};
    }
    {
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
