#pragma once
// One person's computer as one entry of the computers list.
//
// A person's computer can appear in the network as several client devices: the app, the
// computer's network service (whose host name ends with "-network") and the command-line tool
// (whose host name ends with "-cli"). They are shown as one computer only where that is clear:
// at most one app, one network service and one command-line device (or app never seen) of the
// same owner, host, system and architecture. Everything here works on the records as the
// device list gives them and keeps nothing.

#include "quorvel/mesh/rules/draft/rules_first_version.h"

#include "quorvel/proto/device.h"

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::mesh {

// What the host name of a computer's command-line tool ends with (its network service's:
// `NETWORK_SERVICE_HOST_SUFFIX`).
inline constexpr std::string_view COMMAND_LINE_HOST_SUFFIX = "-cli";

// The line under a person in the people list about the machines they can use.
inline constexpr std::string_view CAN_USE_NO_MACHINE = "Can use no machine";
// "{}" is the count.
inline constexpr std::string_view CAN_USE_ONE_MACHINE = "Can use {} machine";
inline constexpr std::string_view CAN_USE_MACHINES = "Can use {} machines";
inline constexpr std::string_view CAN_USE_ALL_MACHINES = "Can use all {} machines";

// One entry of the list: a computer of several devices, or one device alone.
struct ComputerEntry {
  // At least one; they point into the caller's records.
  std::vector<const proto::Device*> devices;
  // A computer's short host name, or the lone device's name.
  std::string name;
};

// The host name the device reports, for a client without "-network" or else without "-cli" at
// its end, then cut before its first "." unless it is an IP address or starts with the ".".
std::string computer_short_name(const proto::Device& device);

// The same short name ignoring ASCII case, the same system and the same architecture.
bool is_same_computer(const proto::Device& a, const proto::Device& b);

// The client devices of `devices` grouped by owner and computer, in the order their groups
// first appear: apps first, then network services, then the rest within a computer. Machines
// are left out; devices without an owner stand alone.
std::vector<ComputerEntry> group_into_computers(std::span<const proto::Device* const> devices);

// What the people list says of a person who can use `usable` of the network's `machines`.
std::string usable_machines_text(std::size_t usable, std::size_t machines);

} // namespace quorvel::mesh
