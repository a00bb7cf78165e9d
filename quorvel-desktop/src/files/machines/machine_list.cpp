/*
 * Turns the devices of a session, plus machines kept from earlier use, into the sorted entries
 * that the machine lists show. Rights and system are worked out once per device while the list is
 * built, and the filter, status and single-machine helpers then read the finished entries. Being
 * available means online and readable, and that one test drives both the sort order and the choice
 * of a sole machine.
 */
#include "quorvel/desktop/files/machines/machine_list.h"

#include "quorvel/mesh/network_view/device_access.h"

#include "quorvel/crypto/ed25519.h"

#include "quorvel/base/code_points.h"
#include "quorvel/base/utf8_text.h"

#include <algorithm>

namespace quorvel::desktop::files {

namespace {

constexpr std::string_view WINDOWS_SYSTEM = "windows";
constexpr std::string_view MACOS_SYSTEM = "macos";

// A system without a case here is shown as the device reports it, so "freebsd" stays "freebsd".
std::string system_name(std::string_view os) {
  if (os == "linux") {
    return "Linux";
  }
  if (os == MACOS_SYSTEM) {
    return "macOS";
  }
  if (os == WINDOWS_SYSTEM) {
    return "Windows";
  }
  return std::string(os);
}

bool is_available(const MachineEntry& machine) {
  return machine.online && machine.can_read;
}

} // namespace

// The system text carries the tags too, as in "Linux · db · prod", which lets the filter find a
// machine by tag.
MachineEntry machine_entry_from_device(const proto::Device& device) {
  const proto::Permissions rights = mesh::device_access_set(device.access);
  MachineEntry entry;
  entry.name = device.name;
  entry.endpoint_id = device.id;
  entry.system_text = system_name(device.info.os);
  for (const std::string& tag : device.tags) {
    entry.system_text += " · ";
    entry.system_text += tag;
  }
  entry.online = device.online;
  entry.can_read = rights.contains(proto::Permission::Read);
  entry.can_write = rights.contains(proto::Permission::Write);
  // Compares the raw system string, not the display name: administrator access needs the shell
  // permission and a system other than Windows.
  entry.admin_possible =
      rights.contains(proto::Permission::Shell) && device.info.os != WINDOWS_SYSTEM;
  entry.is_macos = device.info.os == MACOS_SYSTEM;
  return entry;
}

std::vector<MachineEntry> build_machine_list(const SessionState& session,
                                             const std::vector<KeptMachine>& kept) {
  std::vector<MachineEntry> machines;
  for (const proto::Device& device : session.devices) {
    // Clients, expired devices and IDs that do not parse as an Ed25519 public key are left out.
    if (device.kind == proto::DeviceKind::Client || device.status == proto::DeviceStatus::Expired ||
        !crypto::Ed25519PublicKey::from_bytes(device.id.view())) {
      continue;
    }
    machines.push_back(machine_entry_from_device(device));
  }
  // A folder that was open on a machine that has since left the network stays reachable.
  const std::size_t listed = machines.size();
  for (const KeptMachine& machine : kept) {
    // Computed anew in each round, since push_back may move the storage and invalidate iterators.
    // The count limits the search to entries that came from the session.
    const auto end = machines.begin() + static_cast<std::ptrdiff_t>(listed);
    if (std::any_of(machines.begin(), end, [&machine](const MachineEntry& entry) {
          return entry.endpoint_id == machine.endpoint_id;
        })) {
      continue;
    }
    // There is no device record to read here, so the label and flags are constants.
    machines.push_back(MachineEntry{machine.name, machine.endpoint_id,
                                    std::string(OUTSIDE_NETWORK_TEXT), true, true, true, true,
                                    false});
  }
  // Available machines come first, then names in byte order, so "Zeta" precedes "alpha". Entries
  // that tie keep their order, session devices before kept ones.
  std::stable_sort(machines.begin(), machines.end(),
                   [](const MachineEntry& a, const MachineEntry& b) {
                     if (is_available(a) != is_available(b)) {
                       return is_available(a);
                     }
                     return a.name < b.name;
                   });
  return machines;
}

// Name and system text are searched separately, so a filter cannot match across the two. " LINUX "
// is trimmed and lowered to "linux"; a blank filter matches everything.
bool machine_matches_filter(const MachineEntry& machine, std::string_view filter) {
  const std::string wanted = base::lower_case(base::trim_white_space(filter));
  if (wanted.empty()) {
    return true;
  }
  return base::lower_case(machine.name).find(wanted) != std::string::npos ||
         base::lower_case(machine.system_text).find(wanted) != std::string::npos;
}

// Missing read permission is reported ahead of being offline, and no text means the machine is
// available.
std::optional<std::string_view> machine_status_text(const MachineEntry& machine) {
  if (!machine.can_read) {
    return MAY_NOT_READ_TEXT;
  }
  if (!machine.online) {
    return OFFLINE_TEXT;
  }
  return std::nullopt;
}

// The pointer refers into the given vector, so it holds only while that vector is alive and
// unchanged.
const MachineEntry* only_available_machine(const std::vector<MachineEntry>& machines) {
  if (machines.size() != 1 || !is_available(machines.front())) {
    return nullptr;
  }
  return &machines.front();
}

void fit_machine_filter(std::string& filter, std::size_t count) {
  if (count < MACHINE_SEARCH_FROM) {
    filter.clear();
  }
}

} // namespace quorvel::desktop::files
