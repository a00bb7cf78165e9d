#pragma once
// `quorveld https`: the machine's administrator hands in requests of hosts behind the machine,
// chooses what the machine serves over HTTPS, whether the network's admins may choose too and
// whether this computer trusts the network's authorities. The command only writes the HTTPS
// folder; a running agent takes each change from there within seconds.

#include "quorvel/agent/command_line/command_line.h"

#include "quorvel/base/error.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <string_view>

namespace quorvel::agent {

// "{0}" is "now serves" or "serves", "{1}" the front as shown.
inline constexpr std::string_view HTTPS_SERVES_TEXT =
    "this machine {} {} over HTTPS; a running agent takes it within seconds";
inline constexpr std::string_view HTTPS_NOW_SERVES = "now serves";
inline constexpr std::string_view HTTPS_SERVES = "serves";
// "{}" is "--system " when the command was given with it, else empty.
inline constexpr std::string_view HTTPS_SERVE_REACH_TEXT =
    "devices reach it where a rule allows port 443 on this machine; `quorveld {}https` shows how "
    "it goes";
inline constexpr std::string_view HTTPS_STOPPED_TEXT =
    "stopped; a running agent takes it within seconds";
// "{}" is the prepared name, or the front display's "its own name".
inline constexpr std::string_view HTTPS_SERVES_NOTHING_UNDER =
    "this machine serves nothing under {}";
inline constexpr std::string_view HTTPS_ADMINS_ON_TEXT =
    "the network's admins may choose what this machine serves over HTTPS: a port here, or an "
    "address behind it that it offers and an admin approved";
inline constexpr std::string_view HTTPS_ADMINS_OFF_TEXT =
    "only this machine's administrator chooses what it serves over HTTPS; admins' choices stop";

// The status, in the order it prints. "{}" in a hint is "--system " under `--system`.
inline constexpr std::string_view HTTPS_NOT_IN_NETWORK = "this machine is not in a network";
inline constexpr std::string_view HTTPS_OFF_IN_NETWORK =
    "HTTPS is off in this network: an admin turns it on with `qv https set on` or in the app";
inline constexpr std::string_view HTTPS_NAMES_LINE = "names: {}";
inline constexpr std::string_view HTTPS_TRUSTED_LINE =
    "this computer trusts the network's authorities while the agent runs (`quorveld {}https "
    "trust off`)";
inline constexpr std::string_view HTTPS_NOT_TRUSTED_LINE =
    "this computer does not trust the network's authorities through the agent (`quorveld "
    "{}https trust on`)";
inline constexpr std::string_view HTTPS_NO_CERTIFICATE_LINE =
    "no certificate yet; a running agent asks for one, and an admin's device signs it when its "
    "app runs";
inline constexpr std::string_view HTTPS_CERTIFICATE_LINE = "certificate: {}";
inline constexpr std::string_view HTTPS_KEY_LINE = "key:         {}";
inline constexpr std::string_view HTTPS_BOTH_LINE = "both:        {}";
// "{0}" is `HTTPS_VALID` or `HTTPS_NOT_TRUSTED_ANY_MORE`, "{1}" the end date, "{2}" the days.
inline constexpr std::string_view HTTPS_VALIDITY_LINE =
    "{} until {}; renewed by itself from {} days before";
inline constexpr std::string_view HTTPS_VALID = "valid";
inline constexpr std::string_view HTTPS_NOT_TRUSTED_ANY_MORE =
    "not trusted by the network any more";
inline constexpr int HTTPS_RENEWAL_DAYS = 30;
inline constexpr std::string_view HTTPS_RESTART_NOTE =
    "programs that read the files only when they start need a restart after a renewal";
// "{0}" is the host, "{1}" "until <date>" or `HTTPS_BEHIND_WAITING`.
inline constexpr std::string_view HTTPS_BEHIND_LINE = "behind this machine: {}, {}";
inline constexpr std::string_view HTTPS_BEHIND_WAITING = "waiting";
// "{0}" is the `--system` piece, "{1}" the network's domain.
inline constexpr std::string_view HTTPS_BEHIND_HINT =
    "for a host behind this machine: `quorveld {}https ask nas.{} --csr nas.csr`";
// "{}" is the front as shown.
inline constexpr std::string_view HTTPS_SERVES_ONCE_RUNNING = "serves {} (once the agent runs)";
// "{0}" is the front as shown, "{1}" `HTTPS_CHOSEN_BY_ADMIN` or nothing, "{2}" the port or
// the front's problem.
inline constexpr std::string_view HTTPS_SERVES_ON_PORT = "serves {}{} on port {}";
inline constexpr std::string_view HTTPS_SERVES_WITH_PROBLEM = "serves {}{}: {}";
inline constexpr std::string_view HTTPS_CHOSEN_BY_ADMIN = ", chosen by an admin";
inline constexpr std::string_view HTTPS_NOTHING_ANSWERS = "nothing answers over HTTPS: {}";
inline constexpr std::string_view HTTPS_SERVE_HINT =
    "to serve a web app here over HTTPS: `quorveld {}https serve 3100`";
inline constexpr std::string_view HTTPS_ADMINS_MAY_LINE =
    "admins may choose what this machine serves (`quorveld {}https admins off`)";
inline constexpr std::string_view HTTPS_ADMINS_MAY_NOT_LINE =
    "only this machine's administrator chooses what it serves (`quorveld {}https admins on` lets "
    "admins)";

// Whether the command line had `--system`, which every hint repeats.
enum class SystemFlag { Given, Absent };

// Does the subcommand on `state_folder` and hands each printed line (without its line feed) to
// `print`. Without a subcommand it shows the status at the present time: the names, the trust
// choice, the certificates and what is served (from the network's rules this machine holds and
// the front's last report). Outside a network, without signed rules or with HTTPS off it says so
// and succeeds.
base::Result<void> run_https_command(const std::filesystem::path& state_folder, SystemFlag system,
                                     const HttpsCommands& command,
                                     const std::function<void(std::string_view)>& print);

// The UTC date of `at`: "YYYY-MM-DD".
std::string format_utc_date(std::chrono::system_clock::time_point at);

// A name for `serve --name` and `stop`: trailing dots dropped, ASCII letters lowered.
std::string prepare_https_name(std::string_view name);

} // namespace quorvel::agent
