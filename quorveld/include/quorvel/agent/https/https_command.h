#pragma once
// `quorveld https`: the machine's administrator hands in requests of hosts behind the machine,
// chooses what the machine serves over HTTPS, whether the network's admins may choose too and
// whether this computer trusts the network's authorities. The command only writes the HTTPS
// folder; a running agent takes each change from there within seconds.

#include "quorvel/agent/command_line.h"

#include "quorvel/base/error.h"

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

// Whether the command line had `--system`, which every hint repeats.
enum class SystemFlag { Given, Absent };

// Does the subcommand on `state_folder` and hands each printed line (without its line feed) to
// `print`. Without a subcommand it fails as not available in this build yet.
base::Result<void> run_https_command(const std::filesystem::path& state_folder, SystemFlag system,
                                     const HttpsCommands& command,
                                     const std::function<void(std::string_view)>& print);

// A name for `serve --name` and `stop`: trailing dots dropped, ASCII letters lowered.
std::string prepare_https_name(std::string_view name);

} // namespace quorvel::agent
