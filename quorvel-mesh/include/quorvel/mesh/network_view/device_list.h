#pragma once
// The one list of the network's devices that every view shows: the control plane's records
// joined with the signed rules that this device verified itself.
//
// The control plane knows which devices exist and how they are doing (online, last seen,
// addresses, what each reports about itself). Where the network's rules are signed, the rules
// decide who a device is (name, kind, role, tags, owner, status, expiry) and what this device
// may do on it; a device that only the control plane lists is shown as waiting, without tags
// or rights.

#include "quorvel/mesh/rules/keeper/rules_keeper.h"
#include "quorvel/mesh/rules/rules_chain.h"

#include "quorvel/proto/device.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quorvel::mesh {

// A rules owner "#" and a person's number (a "+" after the "#" allowed) as that person's
// e-mail in `directory`; any other text, a number nobody has, or no directory leave it as it
// is.
std::string owner_text(const std::string& user, const std::optional<Directory>& directory);

// The merge with verified rules at `now` (milliseconds since 1970):
// - a device of `devices` that the rules list takes who it is from the rules (an empty name
//   becomes the check code of its id) and its live state (`info`, `online`, `last_seen_ms`,
//   `addrs`) from the control plane;
// - one the rules do not list is `Pending`, a `Member`, without tags or rights;
// - while `own` is an active member, the members that the control plane does not list are
//   added, except those without a name;
// - `access` is what the access rules let `own` do, and only when `own` is an active person's
//   device and the target a machine;
// then machines first and by name, byte for byte.
std::vector<proto::Device> list_devices_for_view(const Known& rules,
                                                 std::span<const proto::Device> devices,
                                                 const EndpointId& own, std::uint64_t now);

// The merge that fits what `state` holds: with verified rules `list_devices_for_view`; with
// something about signed rules but nothing verified yet, every device `Pending` without rights;
// for a network without signed rules, `devices` as they are.
std::vector<proto::Device> list_devices_for_keeper_state(const KeeperState& state,
                                                         std::span<const proto::Device> devices,
                                                         const EndpointId& own, std::uint64_t now);

// `list_devices_for_keeper_state` with the keeper's state as it is now (the keeper takes its
// lock only to hand the state out) and the system clock's time.
std::vector<proto::Device> list_devices_for_view_locked(const RulesKeeper& keeper,
                                                        std::span<const proto::Device> devices,
                                                        const EndpointId& own);

} // namespace quorvel::mesh
