#pragma once
// The machines the Files page could browse, built again every frame from the session's devices
// and the machines the page keeps a folder pane for: the chooser's list and the header's picker
// show it, filtered by the chooser's search text.

#include "quorvel/desktop/session/session_state.h"

#include "quorvel/crypto/endpoint_id.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::desktop::files {

inline constexpr std::string_view FILES_TITLE = "Files";
inline constexpr std::string_view CHOOSE_MACHINE_SUBTITLE = "Choose a machine to browse";
inline constexpr std::string_view NO_MACHINES_TITLE = "No machines yet";
inline constexpr std::string_view NO_MACHINES_ADMIN_TEXT =
    "Add one on the Machines page, then browse its files here.";
inline constexpr std::string_view NO_MACHINES_MEMBER_TEXT =
    "Machines an admin gives you access to appear here.";
inline constexpr std::string_view MAY_NOT_READ_TEXT = "You may not read files here";
inline constexpr std::string_view OFFLINE_TEXT = "Offline";
// The system text of a machine the page still has a pane for but the network no longer lists.
inline constexpr std::string_view OUTSIDE_NETWORK_TEXT = "Outside your network";
// From this many machines on, the chooser offers its search field; below, its text is emptied.
inline constexpr std::size_t MACHINE_SEARCH_FROM = 9;

struct MachineEntry {
  // As the session reports it.
  std::string name;
  // The key of everything the page keeps per machine.
  crypto::EndpointId endpoint_id;
  // The machine's system, then " · " and each of its tags.
  std::string system_text;
  bool online = false;
  bool can_read = false;
  bool can_write = false;
  // The rules give the shell permission and the machine is not a Windows machine.
  bool admin_possible = false;
  bool is_macos = false;
  friend bool operator==(const MachineEntry&, const MachineEntry&) = default;
};

// A machine the page keeps a folder pane for, by the name the pane was opened with.
struct KeptMachine {
  crypto::EndpointId endpoint_id;
  std::string name;
};

// The machine of one session device (a machine, not a client device).
MachineEntry machine_entry_from_device(const proto::Device& device);

// The session's machines (not client devices, not expired, with a valid endpoint id), then the
// kept machines the session does not list, as reachable machines outside the network; the
// available ones (online and readable) first, each group by name, byte by byte.
std::vector<MachineEntry> build_machine_list(const SessionState& session,
                                             const std::vector<KeptMachine>& kept);

// Whether `machine` is listed under the search text `filter` (trimmed, lower-cased): its name,
// or else its system text, contains it. An empty filter lists every machine.
bool machine_matches_filter(const MachineEntry& machine, std::string_view filter);

// Why a row cannot be chosen: MAY_NOT_READ_TEXT, else OFFLINE_TEXT; none when it can.
std::optional<std::string_view> machine_status_text(const MachineEntry& machine);

// The machine the page takes by itself while none is chosen: the only one listed, when it is
// online and readable.
const MachineEntry* only_available_machine(const std::vector<MachineEntry>& machines);

// The chooser's search text for a list of `count` machines: emptied below MACHINE_SEARCH_FROM.
void fit_machine_filter(std::string& filter, std::size_t count);

} // namespace quorvel::desktop::files
