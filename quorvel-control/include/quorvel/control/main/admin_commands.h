#pragma once
// The administrative commands, run on this machine without any device: `network create`,
// `key create`, `approve` and `console set|show|clear`. Each opens the store, makes its one
// change, records it in the network's activity and prints the result: results and tickets on
// standard output, headlines for people on standard error.
//
// A command that fails after an earlier step changed the store leaves that change: a network
// whose first admin or ticket could not be made stays created, and the error says how to go
// on.

#include "quorvel/control/main/command_line.h"
#include "quorvel/control/main/control_main.h"

#include "quorvel/base/error.h"
#include "quorvel/base/overloaded.h"

#include <cstdint>
#include <string_view>
#include <variant>

namespace quorvel::control {

// The first admin's ticket of a new network lasts a week.
inline constexpr std::uint64_t FIRST_ADMIN_KEY_LIFETIME_SECS = 604800;

// Filled with the trimmed text of `--ttl`.
inline constexpr std::string_view INVALID_DURATION = "invalid duration {} (try 30m, 12h or 7d)";

// Standard error of `network create`: the name, the domain label and the private domain.
inline constexpr std::string_view NETWORK_CREATED =
    "Created network {} (domain: {}.{}). Admin ticket for your first device:";
// In front of a failure after the network was made: the name, then the name as a shell word.
inline constexpr std::string_view NETWORK_EXISTS_WITHOUT_TICKET =
    "network {} was created, but not its admin ticket; make one with `quorvel-control key "
    "create {} --admin`";
// `approve`: the device's name.
inline constexpr std::string_view APPROVED_FROM_NEXT_CONNECTION =
    "approved {}; it applies when the device connects again, or within 10 minutes";
// `console set`, on standard error before the ticket: the website's address.
inline constexpr std::string_view CONSOLE_WEBSITE_SET =
    "admins can open a console on {} now; start it with this ticket:";
inline constexpr std::string_view NO_CONSOLE_WEBSITE = "there is no website";
inline constexpr std::string_view CONSOLE_WEBSITE_SHOWN = "website: {}";
inline constexpr std::string_view CONSOLE_KEY_SHOWN = "key:     {}";
inline constexpr std::string_view CONSOLE_WEBSITE_CLEARED = "there is no website any more";

// Activity texts.
inline constexpr std::string_view NETWORK_CREATED_ACTIVITY =
    "network {} created with quorvel-control";
inline constexpr std::string_view ADMIN_ADDED_ACTIVITY = "added {} as admin with quorvel-control";
// Filled with one of the three kinds of key below.
inline constexpr std::string_view JOIN_KEY_CREATED_ACTIVITY =
    "created a {} join key with quorvel-control";
inline constexpr std::string_view MACHINE_KEY_KIND = "machine";
inline constexpr std::string_view ADMIN_CLIENT_KEY_KIND = "admin client";
inline constexpr std::string_view CLIENT_KEY_KIND = "client";
inline constexpr std::string_view DEVICE_APPROVED_ACTIVITY =
    "approved device {} with quorvel-control";

// The commands that `run_admin_command` carries out.
using AdminCommands =
    std::variant<NetworkCreate, KeyCreate, Approve, ConsoleSet, ConsoleShow, ConsoleClear>;
template <class C>
concept AdminCommand = base::AlternativeOf<C, AdminCommands>;

// Carries out an administrative command on the store at `context.db_path`; tickets name the
// control plane by `context.device_key`. Store refusals pass through unchanged.
base::Result<void> run_admin_command(const ControlContext& context, const AdminCommands& command);

// A lifetime as `--ttl` gives it, in seconds: digits, then nothing (seconds) or one of "s",
// "m", "h", "d"; white space around it is ignored and a product too large is the largest
// value. Refusal (kind InvalidInput): `INVALID_DURATION`.
base::Result<std::uint64_t> parse_duration_secs(std::string_view text);

} // namespace quorvel::control
