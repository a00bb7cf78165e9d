#pragma once
// `relay set`, `relay list` and `relay clear`: the control plane's relays, which every network
// uses unless it has relays of its own, and a network's own relays, with their checks.

#include "quorvel/control/main/command_line.h"
#include "quorvel/control/relays/relay_checks.h"
#include "quorvel/control/store/store.h"

#include "quorvel/mesh/rules/rules_signing.h"

#include "quorvel/base/error.h"
#include "quorvel/base/overloaded.h"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorvel::control {

// What the commands print.
inline constexpr std::string_view RELAYS_SET =
    "relays set; restart `quorvel-control run`, then devices switch over as they reconnect";
inline constexpr std::string_view NETWORK_RELAYS_SET =
    "relays of {} set; a running server applies them within a minute for new devices";
inline constexpr std::string_view NETWORK_RELAYS_SET_2 =
    "and within 10 minutes for devices already in the network, or at once after a restart";
inline constexpr std::string_view PUBLIC_RELAYS_AGAIN = "using the public default relays";
inline constexpr std::string_view NETWORK_RELAYS_CLEARED =
    "{} uses this control plane's relays again";
inline constexpr std::string_view OLD_DEVICES_WARNING =
    "warning: these devices of {} are too old to reach the control plane through its own "
    "relays, and lose it until they are updated: {}";
inline constexpr std::string_view SHOW_PUBLIC_RELAYS = "relays: public defaults";
inline constexpr std::string_view SHOW_RELAY = "relay: {}{}";
inline constexpr std::string_view SHOW_WITH_KEY = " (with an access key)";
inline constexpr std::string_view SHOW_NETWORK_RELAYS = "network {}: {} ({})";
inline constexpr std::string_view SHOW_FALLBACK = "else this control plane's";
inline constexpr std::string_view SHOW_ONLY_THESE = "only these";

// Activity texts.
inline constexpr std::string_view OWN_RELAYS_ACTIVITY =
    "the network uses its own relays {} (set with quorvel-control); while none answers, devices "
    "{}";
inline constexpr std::string_view FALLBACK_ACTIVITY = "move to this control plane's relays";
inline constexpr std::string_view WAIT_ACTIVITY = "wait for them";
inline constexpr std::string_view RELAYS_CLEARED_ACTIVITY =
    "the network uses the control plane's relays again (set with quorvel-control)";

// The commands that `run_relay_command` carries out.
using RelayCommands = std::variant<RelaySet, RelayList, RelayClear>;
template <class C>
concept RelayCommand = base::AlternativeOf<C, RelayCommands>;

// Carries out a relay command on the store at `db_path`, printing on standard output (and the
// warning about old devices on standard error); a network's records of it are signed with
// `signer`, the control plane's keys.
base::Result<void> run_relay_command(const RelayCommands& command,
                                     const std::filesystem::path& db_path,
                                     const mesh::SigningKeys& signer);

} // namespace quorvel::control
