#pragma once
// "went offline" and "is back online" notices for the network's machines. A machine's new state
// must hold 10 seconds before it is announced, so a short drop says nothing, and machines that
// change together share one notice.
//
//     per machine:  first seen -> agreed -> differs since T -> back before T + 10 s: agreed
//                                                          -> still at T + 10 s: announced

#include "quorvel/desktop/notify/desktop_notifier.h"
#include "quorvel/desktop/session/session_state.h"

#include "quorvel/crypto/endpoint_id.h"

#include <chrono>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::desktop {

inline constexpr std::chrono::seconds MACHINE_STATE_HOLD{10};
inline constexpr std::string_view WENT_OFFLINE = "went offline";
inline constexpr std::string_view BACK_ONLINE = "is back online";

struct RememberedMachine {
  // As last announced, or as first seen.
  bool online = false;
  // Since when it differs from `online`.
  std::optional<std::chrono::steady_clock::time_point> since;
};

// Kept by the App between frames; emptied while the notices are switched off.
using MachineStatusMemory = std::map<crypto::EndpointId, RememberedMachine>;

struct MachineStatus {
  std::string name;
  crypto::EndpointId id;
  bool online = false;
};

struct MachineNotices {
  // At most two: the machines that went offline, then those that came back.
  std::vector<DesktopNotice> notices;
  // When a pending change falls due; none when nothing is pending.
  std::optional<std::chrono::steady_clock::duration> look_again;
};

// The machines of the snapshot that notices are about: the devices with the agent other than
// this one, in the snapshot's order.
std::vector<MachineStatus> machine_statuses(const SessionState& session,
                                            const std::optional<crypto::EndpointId>& own);

// Updates `memory` with this frame's machines and gives the notices now due. Machines not among
// `machines` are forgotten; one seen for the first time is never announced.
MachineNotices check_machine_status_changes(MachineStatusMemory& memory,
                                            std::chrono::steady_clock::time_point now,
                                            std::span<const MachineStatus> machines);

// "nas went offline"; for several, "3 machines went offline" with the names as a sentence list.
std::optional<DesktopNotice> notice_sentence(std::span<const std::string> names,
                                             std::string_view verb);

} // namespace quorvel::desktop
