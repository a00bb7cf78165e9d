#include "quorvel/network/command_line/network_command_line.h"

#include "quorvel/mesh/kill_switch/net_server_switch_off.h"

#include "quorvel/ip/pipes/pipes.h"

#include <CLI/CLI.hpp>

#include <iostream>
#include <optional>
#include <string>

namespace quorvel::network {

ParsedCommandLine parse_command_line(int argc, const char* const* argv) {
  CLI::App app{"Quorvel network service", std::string(NETWORK_PROGRAM_NAME)};
  app.set_version_flag("--version", std::string(NETWORK_VERSION));
  Cli cli;
  std::string state_dir;
  std::string net_pipe;
  std::string pipe;
  app.add_option("--state-dir", state_dir, "Folder with the key and the membership")
      ->type_name("STATE_DIR")
      ->required();
  app.add_option("--allow", cli.options.allow,
                 "Who may control it besides administrators: a user number, or an account ID "
                 "on Windows")
      ->type_name("ALLOW");
  app.add_flag("--log-file", cli.log_file, "Write the log to a file in the folder");
  app.add_option("--net-pipe", net_pipe, "Another pipe of quorvel-net, for tests")
      ->type_name("NET_PIPE")
      ->group("");
  app.add_option("--pipe", pipe, "Another pipe for the app and `qv`, for tests")
      ->type_name("PIPE")
      ->group("");
  app.add_flag("--service", cli.service, "Started by the service manager of Windows")->group("");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    const int status = app.exit(error, std::cout, std::cerr);
    std::cout.flush();
    return {std::nullopt, status == 0 ? 0 : 2};
  }
  cli.options.state_dir = state_dir;
  cli.options.net_pipe =
      mesh::net_server_pipe(net_pipe.empty() ? std::nullopt : std::optional<std::string>(net_pipe));
  cli.options.pipe = pipe.empty() ? ip::network_pipe_path() : std::filesystem::path(pipe);
  return {std::move(cli), 0};
}

std::optional<std::filesystem::path> log_file_of(const Cli& cli) {
  if (!cli.log_file) {
    return std::nullopt;
  }
  return cli.options.state_dir / NETWORK_LOG_FILE;
}

} // namespace quorvel::network
