#pragma once
// The Trust: the agent's one answer to whether a peer may do a given thing on this machine.
//
// It combines four sources of rights: the local `trusted_peers` list (every right, fixed at
// start), the control plane's grants (permissions, an expiry and ports per device, used while
// the network's rules are not signed), the network's signed rules as evaluated for this machine
// (permissions and ports per peer, hosts behind this machine, ports between machines, exit
// users, approved subnets) and two switches: `removed` (this machine left its network) and
// `ports_off` (the control plane's port list is not known yet).
//
// Queries never fail and never wait. Every setter compares before it replaces (except
// `set_trust_approved`), and a change that can alter an answer advances the generation, which
// wakes every watcher; `wait_until_permission_revoked` is how long-running work learns that
// its peer lost the permission it was opened with.
//
// One owner keeps what the sources give and the two switches: one immutable state behind one
// private mutex. A query copies the pointer under it and answers from that snapshot, so each
// answer comes from one state, never from parts of two; a setter holds it while it builds the
// next state from the current one (no I/O, no clock) and publishes that whole. The clock is
// read, and the generation advanced to wake the watchers, outside that mutex. The run-as inputs are
// a snapshot of their own (`RunAsState`).

#include "quorvel/agent/trust/run_as_inputs.h"
#include "quorvel/agent/trust/trusted_peers.h"

#include "quorvel/proto/address.h"
#include "quorvel/proto/permissions.h"
#include "quorvel/proto/port_ranges.h"

#include "quorvel/crypto/endpoint_id.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/error.h"
#include "quorvel/base/watch_value.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace quorvel::agent {

// Why a peer's request or traffic that no rule of the network allows is refused.
inline constexpr std::string_view NO_RULE_ALLOWS_IT = "no rule allows it";

using PeerPermissions = std::map<crypto::EndpointId, proto::Permissions>;
using PeerPorts = std::map<crypto::EndpointId, proto::PortRanges>;
// When each control-plane grant ends, in milliseconds since the Unix epoch.
using ControlExpiries = std::map<crypto::EndpointId, std::uint64_t>;

// What the signed rules give each peer on this machine now.
struct SignedGrants {
  PeerPermissions permissions;
  PeerPorts ports;

  friend bool operator==(const SignedGrants&, const SignedGrants&) = default;
};

// An address or network behind this machine that a peer may reach on the listed ports only.
struct BehindHost {
  proto::Subnet subnet;
  proto::PortRanges ports;

  friend bool operator==(const BehindHost&, const BehindHost&) = default;
};

// What a peer may reach in the networks behind this machine. Built once, then shared
// read-only.
struct BehindGrant {
  // Reachable on every port.
  std::vector<proto::Subnet> networks;
  std::vector<BehindHost> hosts;

  friend bool operator==(const BehindGrant&, const BehindGrant&) = default;
};

using BehindGrants = std::unordered_map<crypto::EndpointId, std::shared_ptr<const BehindGrant>>;

// Ports between this machine and another machine of the network.
struct MachineGrant {
  // Ports of this machine that the other machine may reach.
  proto::PortRanges to_here;
  // Ports of the other machine that this machine may reach.
  proto::PortRanges from_here;
  // The other machine's host number in the rules.
  std::optional<std::uint16_t> host;

  friend bool operator==(const MachineGrant&, const MachineGrant&) = default;
};

using MachineGrants = std::map<crypto::EndpointId, MachineGrant>;
using PeerSet = std::unordered_set<crypto::EndpointId>;

// The subnets behind this machine that it offers and the rules approve, with the network's
// admin devices, the only peers that are told them.
struct ApprovedSubnets {
  std::vector<proto::Subnet> subnets;
  PeerSet admins;
};

// The generation as its watchers see it. `closed` is set once, when the Trust goes.
struct TrustGeneration {
  std::uint64_t counter = 0;
  bool closed = false;

  friend bool operator==(const TrustGeneration&, const TrustGeneration&) = default;
};

using TrustGenerationCell = base::WatchValue<TrustGeneration>;

class Trust {
public:
  // `local` are the peers of the `trusted_peers` file. "Now" for the expiries of control-plane
  // grants is `clock`'s wall-clock time; the clock must outlive the Trust.
  Trust(TrustedPeers local, const base::Clock& clock);
  // Wakes every watcher with `closed` set.
  ~Trust();
  Trust(const Trust&) = delete;
  Trust& operator=(const Trust&) = delete;

  // Queries.

  // 127 for a local peer; else nothing once removed; else the signed rules' bits while they
  // are signed (expiries play no part); else nothing when the control grant has expired (at
  // or before now); else the control plane's bits.
  proto::Permissions peer_permissions(const crypto::EndpointId& peer) const;
  // Nothing while `ports_off` is set and the rules are not signed (local peers included);
  // else 1-65535 for a local peer; else, as for permissions, the signed, expired or control
  // plane's ports.
  proto::PortRanges peer_ports(const crypto::EndpointId& peer) const;
  // False while `ports_off` is set and the rules are not signed; else whether the peer holds
  // a permission or a port.
  bool peer_has_any_access(const crypto::EndpointId& peer) const;
  // Every peer's bits (local peers not included, expiries not applied): the signed rules' when
  // signed, else the control plane's; empty once removed.
  PeerPermissions peers_with_permissions() const;
  // The next five answer nothing once removed or while the rules are not signed.
  std::shared_ptr<const BehindGrant> behind_for_peer(const crypto::EndpointId& peer) const;
  MachineGrant machine_for_peer(const crypto::EndpointId& peer) const;
  MachineGrants machines_snapshot() const;
  bool peer_may_use_exit(const crypto::EndpointId& peer) const;
  // The approved subnets when the peer is one of the network's admin devices.
  std::vector<proto::Subnet> approved_subnets_for_peer(const crypto::EndpointId& peer) const;
  // This machine's host number in the rules.
  std::optional<std::uint16_t> own_host() const;

  bool is_signed() const;
  bool is_removed() const;
  bool is_ports_off() const;
  const TrustedPeers& local() const { return local_; }

  // Setters. Each returns whether an answer may have changed, and has then woken the watchers.

  // Drops entries without any of the seven bits.
  bool set_trust_control(PeerPermissions control);
  bool set_trust_control_expiries(ControlExpiries expiries);
  // Drops entries without ports; the first call after `set_trust_ports_off` always wakes.
  bool set_trust_control_ports(PeerPorts ports);
  // Present: empties the control plane's maps first, changed or not. Absent after present:
  // empties the machines too.
  bool set_trust_signed(std::optional<SignedGrants> value);
  bool set_trust_behind(BehindGrants behind);
  bool set_trust_machines(MachineGrants machines, std::optional<std::uint16_t> own_host);
  bool set_trust_exit_users(PeerSet exit_users);
  // Replaces without comparing and wakes nobody.
  void set_trust_approved(std::vector<proto::Subnet> subnets, PeerSet admins);
  bool set_trust_removed(bool removed);
  // Start-up only, before anyone watches: wakes nobody.
  void set_trust_ports_off();
  // Removes the control plane's grants (permissions and ports) that ended at or before
  // `now_ms`; the expiries stay. Does nothing while the rules are signed.
  bool purge_expired_control(std::uint64_t now_ms);

  // The inputs of the accounts for commands, a snapshot with its own change counter.
  RunAsState& run_as() { return run_as_; }
  const RunAsState& run_as() const { return run_as_; }

  // The generation counter, 0 at creation.
  std::uint64_t generation() const { return generation_->current().value.counter; }
  // The generation's cell; it outlives the Trust, so a watcher may hold it while it waits.
  std::shared_ptr<const TrustGenerationCell> generation_cell() const { return generation_; }

private:
  // What the Trust knows at one moment; defined with the queries.
  struct State;
  // What a setter makes of the state it read.
  struct Step;

  std::shared_ptr<const State> state() const;
  // Publishes what `change(const State&) -> Step` makes of the current state, built under
  // `state_mu_` so that setters follow one another; wakes the watchers when the step says so.
  template <class Change> bool publish(Change change);
  proto::Permissions permissions_in(const State& state, const crypto::EndpointId& peer) const;
  proto::PortRanges ports_in(const State& state, const crypto::EndpointId& peer) const;
  std::uint64_t now_ms() const;
  void wake();

  // Set once.
  const TrustedPeers local_;
  const base::Clock& clock_;

  mutable std::mutex state_mu_;
  // Guarded by state_mu_. Never null; replaced whole, never changed once published.
  std::shared_ptr<const State> state_;

  RunAsState run_as_;

  // Serialises the read and the increment of the generation; never held with state_mu_.
  std::mutex wake_mu_;
  const std::shared_ptr<TrustGenerationCell> generation_;
};

// A Trust for `local`, every map empty, nothing signed, no switch set.
std::shared_ptr<Trust> new_trust(TrustedPeers local,
                                 const base::Clock& clock = base::SystemClock::instance());

// Completes when `peer` no longer holds `permission` here, or when the Trust goes. Holds the
// Trust only weakly while it waits. Fails with kind Cancelled when cancelled first.
boost::asio::awaitable<base::Result<void>>
wait_until_permission_revoked(std::weak_ptr<const Trust> trust, crypto::EndpointId peer,
                              proto::Permission permission);

} // namespace quorvel::agent
