/*
 * Turns the program's arguments into one command with its options, or into an exit status when
 * there is nothing to run. Options are bound to local variables that the parser fills; afterwards
 * the subcommand that was parsed decides which of them go into the result. The declarations must
 * therefore all stand before the parse, and the variables must live until it is over. Help,
 * version and errors all leave without a command, with status 0 or 2.
 */
#include "quorvel/net/command_line/net_command_line.h"

#include "quorvel/net/install/places/machine_places.h"

#include "quorvel/sys/state_folder.h"

#include <CLI/CLI.hpp>

#include <fmt/format.h>

#include <cstdint>
#include <iostream>
#include <limits>
#include <string>

namespace quorvel::net {
namespace {

// Options without a group are left out of every help text.
constexpr const char* HIDDEN = "";

// The hidden folder option, on the program and on every subcommand, so that it may stand before
// or after a subcommand.
void add_state_dir(CLI::App& app, std::optional<std::string>& state_dir) {
  // Each call binds the same variable, so the rest of the code need not know where the option
  // stood, and an empty value means it was not given.
  app.add_option("--state-dir", state_dir, "Folder with the list of changes to the system")
      ->type_name("STATE_DIR")
      ->group(HIDDEN);
}

} // namespace

ParsedCommandLine parse_command_line(int argc, const char* const* argv) {
  CLI::App app{"Network adapter of Quorvel", std::string(NET_COMMAND_NAME)};
  // Exactly one subcommand is needed, which lets the last branch of the selection below stand for
  // `run` without a test.
  app.require_subcommand(1);
  app.set_version_flag("-V,--version", fmt::format("{} {}", NET_COMMAND_NAME, NET_VERSION));
  std::optional<std::string> state_dir;
  add_state_dir(app, state_dir);

  InstallCommand install;
  CLI::App* install_cmd = app.add_subcommand(
      "install", "Set up this computer's network service, or update it after the programs "
                 "changed. Needs administrator rights");
  install_cmd
      ->add_option("--owner", install.owner,
                   "The person who may turn it on and off: a user number, or an account ID on "
                   "Windows")
      ->type_name("OWNER");

  UpdateCommand update;
  CLI::App* update_cmd = app.add_subcommand(
      "update", "Install again with the programs that are here now, if it is installed. For "
                "installers");
  update_cmd->add_flag("--or-install", update.or_install,
                       "Also when it is not installed yet. For the agent");

  UninstallCommand uninstall;
  CLI::App* uninstall_cmd = app.add_subcommand("uninstall", "Stop and remove the network service");
  uninstall_cmd->add_flag(
      "--purge", uninstall.purge,
      "Also delete the network service's membership, state folder, and dedicated system account");

  CLI::App* status_cmd = app.add_subcommand("status", "Say whether the network service runs");
  CLI::App* restore_cmd =
      app.add_subcommand("restore", "Undo every change to the system's settings");

  CLI::App* helper_cmd = app.add_subcommand(
      "helper",
      "The service that installs updates of Quorvel, and keeps a Mac awake with its lid closed");
  helper_cmd->require_subcommand(1);
  CLI::App* helper_install =
      helper_cmd->add_subcommand("install", "Set it up, if it is not there yet. Needs "
                                            "administrator rights");
  CLI::App* helper_uninstall = helper_cmd->add_subcommand("uninstall", "Stop and remove it");
  HelperRunCommand helper_run;
  CLI::App* helper_run_cmd = helper_cmd->add_subcommand(
      "run", "Serve the apps and agents of this computer (the system starts this)");
  helper_run_cmd
      ->add_flag("--service", helper_run.service, "Started by the service manager (systemd)")
      ->group(HIDDEN);
  CLI::App* helper_install_update = helper_cmd->add_subcommand(
      "install-update", "Install one update that the app hands over on standard input, a "
                        "socket (the app starts this with administrator rights)");

  RunCommand run;
  std::optional<std::string> pipe;
  // Read wider than an `AccountId`, so that a number too large is still seen as such by the range
  // check instead of being cut down first.
  std::optional<std::uint64_t> service_user;
  CLI::App* run_cmd = app.add_subcommand("run", "Serve the agent and the network service");
  // Each `--allow` takes one value and repeated ones are gathered: `--allow 501 --allow 502` gives
  // two entries. They stay text here; whether each is a user number is not checked by the parser.
  run_cmd
      ->add_option("--allow", run.server.allow,
                   "Who may call besides the administrator: a user number, or an account ID on "
                   "Windows")
      ->type_name("ALLOW")
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  // The check refuses 4294967296, which the later cast to 32 bits would turn into 0.
  run_cmd
      ->add_option("--service-user", service_user,
                   "The user of the network service, who gets a folder for its pipe (not on "
                   "Windows)")
      ->type_name("SERVICE_USER")
      ->check(CLI::Range(std::uint64_t{0}, std::uint64_t{std::numeric_limits<AccountId>::max()}));
  run_cmd->add_flag("--log-file", run.log_file,
                    "Write the log to a file in the folder with the list of changes");
  run_cmd->add_option("--pipe", pipe, "Another pipe, for tests")->type_name("PIPE")->group(HIDDEN);
  run_cmd->add_flag("--service", run.service, "Started by the service manager (systemd)")
      ->group(HIDDEN);

  // Runs after all subcommands exist, since each needs the folder option registered on itself.
  for (CLI::App* command :
       {install_cmd, update_cmd, uninstall_cmd, status_cmd, restore_cmd, helper_cmd, helper_install,
        helper_uninstall, helper_run_cmd, helper_install_update, run_cmd}) {
    add_state_dir(*command, state_dir);
  }

  // A bare call gets the whole help on the error stream, instead of the parser's short message
  // about a missing subcommand.
  if (argc <= 1) {
    std::cerr << app.help();
    return {std::nullopt, 2};
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    // `helper` without a subcommand of its own gets the help of `helper`, not the program's error
    // text. Other mistakes after `helper`, such as an unknown option, are no `RequiredError` and
    // take the general way below.
    if (helper_cmd->parsed() && helper_cmd->get_subcommands().empty() &&
        dynamic_cast<const CLI::RequiredError*>(&error) != nullptr) {
      std::cerr << helper_cmd->help();
      return {std::nullopt, 2};
    }
    // The parser throws for `--help` and `--version` too; for these `exit` prints the text and
    // returns 0. Its various error codes are all folded into 2.
    const int status = app.exit(error, std::cout, std::cerr);
    std::cout.flush();
    return {std::nullopt, status == 0 ? 0 : 2};
  }

  NetCli cli;
  // A folder given by hand is compared with the default one, so naming the default explicitly
  // still counts as default.
  if (state_dir) {
    cli.state_dir = *state_dir;
    cli.state_dir_is_default = is_default_net_state(cli.state_dir);
  } else {
    // When the system has no folder to name, the path stays empty and parsing still succeeds.
    cli.state_dir = sys::service_folder(sys::Program::Net).value_or(std::filesystem::path());
  }
  if (install_cmd->parsed()) {
    cli.command = install;
  } else if (update_cmd->parsed()) {
    cli.command = update;
  } else if (uninstall_cmd->parsed()) {
    cli.command = uninstall;
  } else if (status_cmd->parsed()) {
    cli.command = StatusCommand{};
  } else if (restore_cmd->parsed()) {
    // From here on the subcommands of `helper` are asked, not `helper` itself, which counts as
    // parsed with each of them. The parse has already made sure that one of them is there.
    cli.command = RestoreCommand{};
  } else if (helper_install->parsed()) {
    cli.command = HelperInstallCommand{};
  } else if (helper_uninstall->parsed()) {
    cli.command = HelperUninstallCommand{};
  } else if (helper_run_cmd->parsed()) {
    cli.command = helper_run;
  } else if (helper_install_update->parsed()) {
    cli.command = HelperInstallUpdateCommand{};
  } else {
    // Only `run` is left here. Its server options take the same state folder as the command line
    // as a whole, and `--pipe` replaces the default pipe.
    run.server.pipe = pipe ? std::filesystem::path(*pipe) : default_net_pipe();
    run.server.state_dir = cli.state_dir;
    run.server.service_pipe_folder = default_service_pipe_folder();
    if (service_user) {
      // Loses nothing, as the parser has already held the number to the range of `AccountId`.
      // Without the option the field stays empty, so no account counts as the network service's.
      run.server.service_user = static_cast<AccountId>(*service_user);
    }
    cli.command = std::move(run);
  }
  return {std::move(cli), 0};
}

} // namespace quorvel::net
