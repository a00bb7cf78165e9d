#pragma once
// The membership file: the record of the network this device belongs to, kept as
// `control.toml` in the program's state folder. A device without the file is a member of no
// network. Joining writes it; leaving removes it; every program that is a device of the
// network reads it at start to bind its node and to reach its control plane.
//
// The file is TOML whose top-level keys are the record's fields, written in this order:
//
//     control = "<64 hex digits>"                     required
//     network = "..."                                 required
//     name = "..."                                    required
//     relays = ["<relay entry>", ...]                 absent: empty
//     control_addrs = { relays = [...], direct = [...] }
//                                                     absent: both empty; else both required
//     fallback = [...]                                only when not empty; absent: empty
//     own_routes = true                               only when true; absent: false
//
// Readers take `control_addrs` as an inline table or a table of its own alike.
// Other keys are ignored on reading and not kept.

#include "quorvel/proto/device.h"

#include "quorvel/base/error.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::mesh {

inline constexpr std::string_view MEMBERSHIP_FILE = "control.toml";

struct Membership {
  // The control plane's endpoint id in its text form.
  std::string control;
  // The network this device joined, as the control plane named it.
  std::string network;
  // This device's name in the network.
  std::string name;
  // The network's own relay entries (relay_entries.h).
  std::vector<std::string> relays;
  // Where the control plane is reached without a lookup.
  proto::DeviceAddrs control_addrs;
  // Relay entries to fall back to while the own relays do not answer.
  std::vector<std::string> fallback;
  // Post-quantum-only routing: never use relays other than the network's own.
  bool own_routes = false;

  friend bool operator==(const Membership&, const Membership&) = default;
};

// The TOML text of `membership`, in the key order above.
std::string membership_toml(const Membership& membership);
// Reads a membership from TOML text. Fails with kind InvalidData and the parser's message (a
// missing key or a wrong type names the key).
base::Result<Membership> parse_membership_toml(std::string_view text);

// The membership in `state_folder`: nothing when the file cannot be looked at (it does not
// exist, nor its folder, or access is denied). Fails with "reading <path>" or "parsing
// <path>" around the cause when it exists but cannot be read or parsed.
base::Result<std::optional<Membership>>
load_control_toml(const std::filesystem::path& state_folder);

// Replaces the file with `membership`: writes a temporary file "control.toml.tmp" beside it
// (deleting one left from an earlier attempt first), flushes it to the disk and renames it
// over the file, so a reader sees the old file or the whole new one. Creates the folder when
// it is missing ("creating <folder>"). The file (0600) and its folder (0700, narrowed when it
// was wider) are its owner's only: relay entries carry access keys. Fails with the system's
// error.
base::Result<void> save_control_toml(const Membership& membership,
                                     const std::filesystem::path& state_folder);

// Deletes the file; a file already gone is no failure. Other failures come as the system
// reports them.
base::Result<void> remove_membership_file(const std::filesystem::path& state_folder);

// Replaces the relays and fallback relays in `state_folder`'s control.toml with these, when
// they differ (as lists, order included); true when the file was rewritten, false when it is
// absent or holds them already. Fails when the file does not read or cannot be saved.
base::Result<bool> save_membership_relays(const std::filesystem::path& state_folder,
                                          const std::vector<std::string>& relays,
                                          const std::vector<std::string>& fallback);

} // namespace quorvel::mesh
