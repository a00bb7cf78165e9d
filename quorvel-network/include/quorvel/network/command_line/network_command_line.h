#pragma once
// The command line of `quorvel_network`, the network service:
//
//     quorvel-network --state-dir STATE_DIR [--allow ALLOW]... [--log-file]
//                     [--net-pipe NET_PIPE] [--pipe PIPE] [--service]
//
// `--net-pipe`, `--pipe` and `--service` are left out of the help: the first two are for
// tests, the last for the service manager.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::network {

inline constexpr std::string_view NETWORK_PROGRAM_NAME = "quorvel-network";
inline constexpr std::string_view NETWORK_VERSION = "0.5.0-beta (build 314)";
inline constexpr std::string_view NETWORK_LOG_FILE = "network.log";

// What the run of the service works with.
struct RunOptions {
  // As given, neither made absolute nor checked.
  std::filesystem::path state_dir;
  // The network helper's pipe.
  std::filesystem::path net_pipe;
  // The pipe this service serves to the app and the command-line tool.
  std::filesystem::path pipe;
  // The `--allow` entries as given, in order; the pipe server reads them.
  std::vector<std::string> allow;
};

struct Cli {
  RunOptions options;
  // Log to `network.log` in the state folder.
  bool log_file = false;
  // Started by the service manager.
  bool service = false;
};

// A parsed command line, or the status to end with: 0 after help or the version (printed on
// standard output), 2 after a usage error (the parser's message on standard error).
struct ParsedCommandLine {
  std::optional<Cli> cli;
  int exit_status = 0;
};

// Fills in the two pipes' defaults: the network helper's pipe and `ip::network_pipe_path()`.
ParsedCommandLine parse_command_line(int argc, const char* const* argv);

// `<state_dir>/network.log` with `--log-file`, else none.
std::optional<std::filesystem::path> log_file_of(const Cli& cli);

} // namespace quorvel::network
