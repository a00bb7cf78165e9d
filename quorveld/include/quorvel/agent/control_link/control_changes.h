#pragma once
// Turning the control plane's watch events into this machine's state: the Trust's grants and
// removal switch, the inputs of the accounts for commands, the cached files `control_peers`,
// `control_ports` and `run_as`, and the relay lists of `control.toml`.
//
// A `Fleet` replaces what the control plane allows here; `Removed` (and `Refused` with
// `NotEnrolled`) clears every grant of the control plane and its cached files; `AuditCursor` is
// handed back to the link; a `Fleet` whose relays differ from `control.toml`'s tells the link to
// serve again on them. Nothing here waits on the network, and nothing fails: the next `Fleet`
// redoes every step.

#include "quorvel/agent/control_link/control_peers_file.h"
#include "quorvel/agent/trust/trust.h"

#include "quorvel/transport/lookup/memory_lookup.h"

#include "quorvel/proto/control_watch.h"

#include "quorvel/base/error.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorvel::agent {

// Warnings (target quorveld::control); "{}" is the failure with its causes.
inline constexpr std::string_view COULD_NOT_KEEP_ACCOUNTS =
    "could not keep the accounts for commands: {}";
inline constexpr std::string_view COULD_NOT_CACHE_DEVICES = "could not cache allowed devices: {}";
inline constexpr std::string_view COULD_NOT_SAVE_RELAYS = "could not save the network's relays: {}";
// Info events, with their fields.
inline constexpr std::string_view NETWORK_CHANGED_RELAYS = "the network changed its relays";
inline constexpr std::string_view ACCESS_LIST_UPDATED = "access list updated";

// What the link does after an event.
struct EventOutcome {
  // Nothing more.
  struct Applied {
    friend bool operator==(const Applied&, const Applied&) = default;
  };
  // The control plane's audit cursor, as it sent it.
  struct Cursor {
    std::uint64_t log = 0;
    // The next sequence number that the control plane expects.
    std::uint64_t next_seq = 0;
    bool flag = false;
    friend bool operator==(const Cursor&, const Cursor&) = default;
  };
  // This machine was removed from its network.
  struct Removed {
    friend bool operator==(const Removed&, const Removed&) = default;
  };
  // `control.toml` holds other relays now; serving starts again on them.
  struct RelaysChanged {
    friend bool operator==(const RelaysChanged&, const RelaysChanged&) = default;
  };

  std::variant<Applied, Cursor, Removed, RelaysChanged> value;

  friend bool operator==(const EventOutcome&, const EventOutcome&) = default;
};

// The permissions of the cached `control_peers` as the Trust holds them.
PeerPermissions trust_permissions_of(const PeerPermissionMap& map);

// Applies one event. Only a refusal saying that the control plane does not know this machine
// (`NotEnrolled`) is a removal; the control plane's other refusals are failures of the link,
// which change nothing here. `lookup` is the node's address lookup, which learns every listed
// device's addresses. With `rules_in_force` (the network's rules are signed) the signed rules
// decide who may connect: the control plane's list is not applied to the Trust, and
// `control_peers` keeps what the signed rules give instead. Without `state_folder` no file is
// read or written, and a `Fleet` never changes the relays. Blocks on the file writes.
EventOutcome apply_control_event(proto::ControlWatchEvent event, transport::MemoryLookup& lookup,
                                 Trust& trust, bool rules_in_force,
                                 const std::optional<std::filesystem::path>& state_folder);

// Whether `event` is a `Refused` with the code `NotEnrolled`.
bool is_removal_refusal(const proto::ControlWatchEvent& event);

// Replaces the relay lists of `control.toml` when they differ, position by position, from
// `relays` and `fallback`; true when it wrote the file. No file: false, nothing written.
// Fails with the reader's or the writer's failure.
base::Result<bool> save_network_relays(const std::filesystem::path& state_folder,
                                       const std::vector<std::string>& relays,
                                       const std::vector<std::string>& fallback);

// The relay entries joined with ", ", each cut before its "#" so that no access key is shown.
std::string relay_list_text(const std::vector<std::string>& entries);

} // namespace quorvel::agent
