#include "quorvel/net/command_line/net_command_line.h"

#include "quorvel/sys/state_folder.h"

#include <CLI/CLI.hpp>

#include <iostream>
#include <string>

namespace quorvel::net {

ParsedCommandLine parse_command_line(int argc, const char* const* argv) {
  CLI::App app{"Quorvel: the privileged network helper", "quorvel_net"};
  app.require_subcommand(1);
  std::string state_dir = sys::service_folder(sys::Program::Net).value_or("").string();
  app.add_option("--state-dir", state_dir, "Folder with the list of changes to the system")
      ->type_name("STATE_DIR")
      ->default_str(state_dir);

  RunCommand run;
  std::string pipe = default_net_pipe().string();
  std::string service_user;
  CLI::App* run_cmd =
      app.add_subcommand("run", "Serve the network pipe to the agent and the network service");
  run_cmd
      ->add_option("--allow", run.server.allow,
                   "Who may call besides the administrator: a user number, or an account ID on "
                   "Windows")
      ->type_name("ACCOUNT");
  run_cmd->add_flag("--log-file", run.log_file,
                    "Write the log to a file in the folder with the list of changes");
  run_cmd->add_option("--pipe", pipe, "Another pipe, for tests")->type_name("PIPE");
  run_cmd->add_flag("--service", run.service, "Started by the service manager of Windows");
  const CLI::Validator user_number(
      [](std::string& text) -> std::string {
        return parse_account_id(text) ? std::string() : "not a user number: " + text;
      },
      "", "user number");
  run_cmd
      ->add_option("--service-user", service_user,
                   "The user of the network service, who gets a folder for its pipe (not on "
                   "Windows)")
      ->type_name("UID")
      ->check(user_number);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    int status = app.exit(error, std::cout, std::cerr);
    std::cout.flush();
    return {std::nullopt, status == 0 ? 0 : 2};
  }
  run.server.pipe = pipe;
  run.server.state_dir = state_dir;
  run.server.service_pipe_folder = default_service_pipe_folder();
  if (!service_user.empty()) {
    run.server.service_user = parse_account_id(service_user);
  }
  return {std::move(run), 0};
}

} // namespace quorvel::net
