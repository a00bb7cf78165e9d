/*
 * Applies one event of the control watch to the machine's trust, its address lookup and its cached
 * files, and tells the link through an EventOutcome how to go on. A fleet event renews the run-as
 * accounts, the relays and, unless signed rules are in force, the control plane's access list. A
 * removal, or a refusal that means the same, empties what the control plane gave and deletes the
 * cached files. An audit cursor is only handed back to the link. A file that cannot be saved is
 * logged, and the trust is still updated.
 */
#include "quorvel/agent/control_link/control_changes.h"

#include "control_log.h"

#include "quorvel/agent/control_link/control_peers_file.h"
#include "quorvel/agent/control_link/run_as_file.h"
#include "quorvel/agent/ports/control_ports.h"
#include "quorvel/agent/trust/run_as_accounts.h"

#include "quorvel/mesh/node/device_key.h"
#include "quorvel/mesh/node/membership.h"
#include "quorvel/mesh/node/mesh_node.h"
#include "quorvel/mesh/relays/relay_entries.h"
#include "quorvel/mesh/rules/rule_text.h"

#include "quorvel/crypto/ed25519.h"

#include "quorvel/base/log.h"

#include <system_error>

namespace quorvel::agent {
namespace {

bool is_valid_key(const crypto::EndpointId& id) {
  return crypto::Ed25519PublicKey::from_bytes(id.view()).has_value();
}

// The permission bits that a device record's access text names; none when it names none or
// does not read, so that an unexpected text never grants anything.
std::uint8_t access_bits(const std::optional<std::string>& access) {
  if (!access) {
    return 0;
  }
  auto bits = mesh::parse_allowed_list_text(*access);
  return bits ? bits->bits : 0;
}

// An id may stand in one map alone: a client whose access grants nothing still keeps its expiry.
struct FleetMaps {
  PeerPermissionMap permissions;
  PeerExpiryMap expiries;
};

// What the control plane allows: the clients among `devices` with a valid key, a later entry
// of one id replacing an earlier one.
FleetMaps control_maps_of(const std::vector<proto::Device>& devices) {
  FleetMaps maps;
  for (const proto::Device& device : devices) {
    if (device.kind == proto::DeviceKind::Agent || !is_valid_key(device.id)) {
      continue;
    }
    // Bits outside ALL_PERMISSIONS are dropped before the test, so a text that names only such
    // bits counts as granting nothing.
    if (const std::uint8_t bits = access_bits(device.access) & proto::ALL_PERMISSIONS.bits;
        bits != 0) {
      maps.permissions[device.id] = bits;
    } else {
      // An earlier entry of this id may have granted something; without the erase that grant would
      // outlive the later entry that withdraws it.
      maps.permissions.erase(device.id);
    }
    if (device.expires_ms) {
      maps.expiries[device.id] = *device.expires_ms;
    } else {
      maps.expiries.erase(device.id);
    }
  }
  return maps;
}

EventOutcome apply_fleet(proto::ControlWatchEvent::Fleet fleet, transport::MemoryLookup& lookup,
                         Trust& trust, bool rules_in_force,
                         const std::optional<std::filesystem::path>& state_folder) {
  // Takes back the mark that apply_removal sets, so a machine that gets a fleet after a removal no
  // longer counts as removed.
  trust.set_trust_removed(false);
  mesh::add_device_addresses_to_lookup(lookup, fleet.devices);

  // Worked out once, so that the saved file and the trust get the same delivery.
  const proto::WatchRunAs delivery = delivery_of_run_as_bytes(fleet.run_as);
  if (state_folder) {
    if (auto saved = save_run_as_file(*state_folder, delivery, fleet.device.tags); !saved) {
      detail::control_logger().warn(COULD_NOT_KEEP_ACCOUNTS, saved.error());
    }
  }
  set_trust_run_as_own_id(trust, fleet.device.id);
  set_trust_run_as_list(trust, delivery, fleet.device.tags);

  FleetMaps maps;
  // With rules in force the device list grants nothing: the file gets the permissions the trust
  // already holds, with no expiries, and the control setters further down are skipped. Otherwise
  // both the file and the trust take what the devices' access texts allow.
  if (rules_in_force) {
    for (const auto& [id, bits] : trust.peers_with_permissions()) {
      maps.permissions.emplace(id, bits.bits);
    }
  } else {
    maps = control_maps_of(fleet.devices);
  }

  EventOutcome outcome{EventOutcome::Applied{}};
  if (state_folder) {
    if (auto saved = save_control_peers_file(*state_folder, maps.permissions, maps.expiries);
        !saved) {
      detail::control_logger().warn(COULD_NOT_CACHE_DEVICES, saved.error());
    }
    // Three results: an error, false when nothing had to be written, and true when new lists were
    // stored. Only the last one changes the outcome.
    auto relays = save_network_relays(*state_folder, fleet.relays, fleet.fallback);
    if (!relays) {
      detail::control_logger().warn(COULD_NOT_SAVE_RELAYS, relays.error());
    } else if (*relays) {
      detail::control_logger()
          .with("relays", relay_list_text(fleet.relays))
          .with("fallback", relay_list_text(fleet.fallback))
          .info(NETWORK_CHANGED_RELAYS);
      // Only noted here, not returned: the link ends on this outcome, but the access list below
      // must reach the trust first.
      outcome.value = EventOutcome::RelaysChanged{};
    }
  }

  if (!rules_in_force) {
    const std::size_t allowed = maps.permissions.size();
    // Both setters always run: one reporting no change must not skip the other.
    const bool control_changed = trust.set_trust_control(trust_permissions_of(maps.permissions));
    const bool expiries_changed = trust.set_trust_control_expiries(std::move(maps.expiries));
    if (control_changed || expiries_changed) {
      detail::control_logger()
          .with("network", fleet.network)
          .with("name", fleet.device.name)
          .with("allowed_devices", allowed)
          .info(ACCESS_LIST_UPDATED);
    }
  }
  return outcome;
}

// Empties the control plane's permissions, expiries and ports in the trust before touching the
// files, then clears the run-as list too. Without a state folder only the trust changes.
EventOutcome apply_removal(Trust& trust, const std::optional<std::filesystem::path>& state_folder) {
  trust.set_trust_removed(true);
  trust.set_trust_control({});
  trust.set_trust_control_expiries({});
  trust.set_trust_control_ports({});
  if (state_folder) {
    remove_control_peers_file(*state_folder);
    remove_control_ports_file(*state_folder);
    remove_run_as_file(*state_folder);
  }
  set_trust_run_as_list(trust, {}, {});
  return EventOutcome{EventOutcome::Removed{}};
}

} // namespace

PeerPermissions trust_permissions_of(const PeerPermissionMap& map) {
  PeerPermissions permissions;
  for (const auto& [id, bits] : map) {
    permissions.emplace(id, proto::Permissions{bits});
  }
  return permissions;
}

EventOutcome apply_control_event(proto::ControlWatchEvent event, transport::MemoryLookup& lookup,
                                 Trust& trust, bool rules_in_force,
                                 const std::optional<std::filesystem::path>& state_folder) {
  if (auto* fleet = std::get_if<proto::ControlWatchEvent::Fleet>(&event.value)) {
    return apply_fleet(std::move(*fleet), lookup, trust, rules_in_force, state_folder);
  }
  if (const auto* cursor = std::get_if<proto::ControlWatchEvent::AuditCursor>(&event.value)) {
    return EventOutcome{EventOutcome::Cursor{cursor->log, cursor->seq, cursor->post_quantum}};
  }
  if (std::holds_alternative<proto::ControlWatchEvent::Removed>(event.value) ||
      is_removal_refusal(event)) {
    return apply_removal(trust, state_folder);
  }
  return EventOutcome{EventOutcome::Applied{}};
}

// Of the refusals only NotEnrolled counts as a removal. Any other one passes through
// apply_control_event without effect, and the watch loop ends the link's watch on it before
// applying it.
bool is_removal_refusal(const proto::ControlWatchEvent& event) {
  const auto* refused = std::get_if<proto::ControlWatchEvent::Refused>(&event.value);
  return refused != nullptr && refused->error.code == proto::ControlErrorCode::NotEnrolled;
}

// Returns whether the stored membership got new relays. With no membership on disk there is
// nothing to update, and the answer is false. Order counts in the comparison: stored a, b against
// a delivered b, a is a change and is written.
base::Result<bool> save_network_relays(const std::filesystem::path& state_folder,
                                       const std::vector<std::string>& relays,
                                       const std::vector<std::string>& fallback) {
  auto membership = mesh::load_control_toml(state_folder);
  if (!membership) {
    return std::move(membership.error());
  }
  if (!*membership) {
    return false;
  }
  mesh::Membership& stored = **membership;
  if (stored.relays == relays && stored.fallback == fallback) {
    return false;
  }
  stored.relays = relays;
  stored.fallback = fallback;
  if (auto saved = mesh::save_control_toml(stored, state_folder); !saved) {
    return std::move(saved.error());
  }
  return true;
}

// Joins only the url part of each entry, for the log: two entries give "url1, url2", and an empty
// list gives an empty text.
std::string relay_list_text(const std::vector<std::string>& entries) {
  std::string text;
  for (const std::string& entry : entries) {
    if (!text.empty()) {
      text += ", ";
    }
    text += mesh::split_relay_entry(entry).url;
  }
  return text;
}

} // namespace quorvel::agent
