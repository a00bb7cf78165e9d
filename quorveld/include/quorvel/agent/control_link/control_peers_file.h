#pragma once
// The file `control_peers` of the state folder: the devices that the control plane last allowed
// on this machine, so that a restarted agent admits them before the control plane answers.
//
// One line per device, in ascending order of the id bytes, each ended by a line feed:
//
//     <64 lower-case hex digits of the id> <permissions> [<expiry, ms since 1970>]
//
// The permissions are "all", "none" or the names joined by "," in permission order
// ("shell,read,write"). An empty map gives an empty file, never a missing one: while the
// network's rules are signed, a missing file means that this machine was removed.

#include "quorvel/agent/trust/control_peers_name.h"

#include "quorvel/crypto/endpoint_id.h"

#include "quorvel/base/error.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

namespace quorvel::agent {

// Logged (target quorveld::control) for a line that grants nothing because it is incomplete
// or damaged; "{}" are the 1-based line number and what is wrong with it.
inline constexpr std::string_view CONTROL_PEERS_LINE_SKIPPED =
    "control_peers line {} grants nothing: {}";
inline constexpr std::string_view CONTROL_PEERS_NO_PERMISSIONS = "it names no permissions";
inline constexpr std::string_view CONTROL_PEERS_BAD_EXPIRY = "its expiry is not a time";

// Permission bits (bit i for the i-th permission) by device.
using PeerPermissionMap = std::map<crypto::EndpointId, std::uint8_t>;
// When each device's grant ends, milliseconds since 1970.
using PeerExpiryMap = std::map<crypto::EndpointId, std::uint64_t>;

struct ControlPeers {
  PeerPermissionMap permissions;
  PeerExpiryMap expiries;

  friend bool operator==(const ControlPeers&, const ControlPeers&) = default;
};

// The file's text for the two maps; an expiry whose id has no permission entry is not written.
std::string control_peers_text(const PeerPermissionMap& permissions, const PeerExpiryMap& expiries);

// Reads the text leniently but closed: a line whose id is not an endpoint id, whose
// permissions do not read, that names no permissions, or whose expiry is not an unsigned
// decimal number (one leading "+" allowed) grants nothing; the last two are logged. A later
// line for the same id replaces the permissions of an earlier one, and its expiry too when it
// has one. Words after the expiry are ignored; a carriage return before a line feed is dropped.
ControlPeers parse_control_peers_text(std::string_view text);

// Writes the file (through a temporary file and a rename, so a failure leaves the old file).
// Fails with the system's error in context "writing <path>".
base::Result<void> save_control_peers_file(const std::filesystem::path& state_folder,
                                           const PeerPermissionMap& permissions,
                                           const PeerExpiryMap& expiries);

// The file's maps; empty when it is missing, unreadable or not UTF-8. Never fails. Blocks.
ControlPeers read_control_peers_file(const std::filesystem::path& state_folder);

// Deletes the file; every failure, a missing file included, is ignored.
void remove_control_peers_file(const std::filesystem::path& state_folder);

} // namespace quorvel::agent
