#pragma once
// The command line of `quorvel_net`: the hidden global `--state-dir`, the installing
// subcommands, `restore`, `helper` with its own four, and `run`, which serves the network
// pipe. Command-line errors end with status 2, help and the version with 0.

#include "quorvel/net/network/server/net_server.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace quorvel::net {

inline constexpr std::string_view NET_COMMAND_NAME = "quorvel-net";
inline constexpr std::string_view NET_VERSION = "0.5.0-beta";
// Updates whose build number is not greater are refused.
inline constexpr std::uint64_t NET_BUILD = 314;

struct InstallCommand {
  std::optional<std::string> owner;
};
struct UpdateCommand {
  bool or_install = false;
};
struct UninstallCommand {
  bool purge = false;
};
struct StatusCommand {};
struct RestoreCommand {};
struct HelperInstallCommand {};
struct HelperUninstallCommand {};
struct HelperRunCommand {
  bool service = false;
};
// The app's direct road when no helper runs: the system runs this copy with administrator
// rights, and it serves the one caller on its standard input as the helper serves one.
struct HelperInstallUpdateCommand {};
struct RunCommand {
  NetServerOptions server;
  // Also write the log to `net.log` in the state folder.
  bool log_file = false;
  // Started by the service manager, which hears when the server is ready and stopping.
  bool service = false;
};

using NetCommand = std::variant<InstallCommand, UpdateCommand, UninstallCommand, StatusCommand,
                                RestoreCommand, HelperInstallCommand, HelperUninstallCommand,
                                HelperRunCommand, HelperInstallUpdateCommand, RunCommand>;

struct NetCli {
  // The network server's state folder, and whether it is the standard one.
  std::filesystem::path state_dir;
  bool state_dir_is_default = true;
  NetCommand command;
};

// A parsed command line, or the status to end with: 0 after help or the version (printed on
// standard output), 2 after a usage error (the parser's message, or the help of a call without
// a subcommand, on standard error).
struct ParsedCommandLine {
  std::optional<NetCli> cli;
  int exit_status = 0;
};

ParsedCommandLine parse_command_line(int argc, const char* const* argv);

} // namespace quorvel::net
