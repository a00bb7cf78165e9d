/*
 * Runs one parsed command line through to an exit code. agent_main handles the child roles first,
 * sets up logging unless the command does so itself, and hands the rest to run_cli_command, which
 * prepares the state folder where needed and picks the handler by the command's type. Results go
 * to standard output and warnings to standard error, so that a caller can capture the output
 * alone. Failures from choosing the folder or running a command come back as a Result and are
 * reported in one place, at the end of agent_main.
 */
#include "quorvel/agent/program/agent_main.h"

#include "quorvel/agent/audit/audit_command.h"
#include "quorvel/agent/child_roles/child_roles.h"
#include "quorvel/agent/https/https_command.h"
#include "quorvel/agent/membership/join_command.h"
#include "quorvel/agent/offers/offer_commands.h"
#include "quorvel/agent/printing/printed_texts.h"
#include "quorvel/agent/program/leave_command.h"
#include "quorvel/agent/program/trust_command.h"
#include "quorvel/agent/runtime/agent_logging.h"
#include "quorvel/agent/service/agent_service.h"
#include "quorvel/agent/serving/service_run.h"
#include "quorvel/agent/state/state_folder.h"
#include "quorvel/agent/trust/trusted_peers.h"
#include "quorvel/agent/usb/usb_devices.h"
#include "quorvel/agent/usb/usb_shared.h"

#include "quorvel/mesh/node/device_key.h"
#include "quorvel/mesh/node/membership.h"
#include "quorvel/mesh/node/network_map_file.h"

#include "quorvel/sys/terminal.h"

#include "quorvel/base/error.h"

#include <fmt/format.h>

#include <cstdio>
#include <iostream>
#include <system_error>

namespace quorvel::agent {
namespace {

namespace fs = std::filesystem;
using base::Result;

void print_line(std::string_view line) {
  fmt::print("{}\n", line);
  // Flushed line by line, so that a reader on a pipe sees each line while the command is still at
  // work.
  std::fflush(stdout);
}

// A service install needs the folder in either scope, and other commands only with --system.
// Service status and uninstall are ruled out first, so --system makes no difference to them.
bool needs_prepared_folder(const Cli& cli) {
  const auto* service = std::get_if<ServiceCommand>(&cli.command);
  if (service != nullptr && !std::holds_alternative<ServiceInstall>(*service)) {
    return false;
  }
  return cli.system || service != nullptr;
}

// Only the id goes to standard output, so a script can capture it; the private names follow on
// standard error, and only if a network map is saved. The key is created when there is none yet,
// so the command also works on a fresh folder.
Result<void> run_id(const fs::path& folder) {
  auto key = mesh::load_or_create_device_key(folder);
  if (!key) {
    return key.error();
  }
  print_line(key->id().to_string());
  auto membership = mesh::load_control_toml(folder);
  if (!membership) {
    return membership.error();
  }
  // A failed Result means that the file could not be loaded; an empty optional inside a good one
  // means that the device is in no network, which is a normal end.
  if (!*membership) {
    return base::ok();
  }
  auto control = mesh::parse_endpoint_id((*membership)->control);
  if (!control) {
    return control.error();
  }
  // The map is saved under its control plane's id; a missing one is no failure.
  if (auto map = mesh::read_network_map_file<proto::PeerMap>(folder, control->bytes())) {
    for (const std::string& line : private_name_lines(*map)) {
      fmt::print(stderr, "{}\n", line);
    }
  }
  return base::ok();
}

Result<void> run_trust(const TrustCommand& command, const fs::path& folder) {
  if (!command.endpoint) {
    return run_trust_command(folder, command.reset, print_line);
  }
  auto id = mesh::parse_endpoint_id(*command.endpoint);
  if (!id) {
    return id.error();
  }
  auto added = add_trusted_peer(folder, *id);
  if (!added) {
    return added.error();
  }
  // The value is true for a peer newly added and false for one already listed, so that adding a
  // peer twice is no error. The id follows the first text but precedes the second.
  print_line(*added ? std::string(TRUSTED_TEXT) + id->to_string()
                    : id->to_string() + std::string(ALREADY_TRUSTED_TEXT));
  return base::ok();
}

// The trailing space belongs to the piece, so a text that takes it in shows no gap when the flag
// is absent.
std::string system_piece(const Cli& cli) {
  return cli.system ? "--system " : "";
}

// Share and unshare return early, and whatever else the command holds prints the list. That list
// joins the device folders under the system root with the shared file in the state folder.
Result<void> run_usb(const Cli& cli, const UsbCommand& command, const fs::path& folder) {
  if (const auto* share = std::get_if<UsbShare>(&command)) {
    auto lines = share_usb_device(folder, share->device);
    if (!lines) {
      return lines.error();
    }
    for (const std::string& line : *lines) {
      print_line(line);
    }
    return base::ok();
  }
  if (const auto* unshare = std::get_if<UsbUnshare>(&command)) {
    auto line = unshare_usb_device(folder, unshare->device);
    if (!line) {
      return line.error();
    }
    print_line(*line);
    return base::ok();
  }
  // This process sees the machine's devices, not which of them a running agent has lent.
  const std::vector<std::string> lines =
      usb_list_lines(list_usb_device_dirs(fs::path(USB_SYSTEM_ROOT)),
                     read_usb_shared_file(folder / USB_SHARED_FILE), system_piece(cli));
  for (const std::string& line : lines) {
    print_line(line);
  }
  return base::ok();
}

Result<void> run_service(const Cli& cli, const ServiceCommand& command, const fs::path& folder) {
  const sys::ServiceScope scope = cli.system ? sys::ServiceScope::System : sys::ServiceScope::User;
  auto unit_folder = sys::service_unit_folder(scope);
  if (!unit_folder) {
    return unit_folder.error();
  }
  std::unique_ptr<sys::ServiceControl> control = sys::machine_service_control();
  const ServiceHost host{*unit_folder, *control};
  if (std::holds_alternative<ServiceStatus>(command)) {
    auto status = query_agent_service(scope, host);
    if (!status) {
      return status.error();
    }
    print_line(*status);
    // On standard output, where the app that turns the agent on reads it. A folder that this
    // account may not read says nothing either way.
    if (auto membership = mesh::load_control_toml(folder); membership && !*membership) {
      print_line(fmt::format(NOT_IN_A_NETWORK_NOTE, system_piece(cli)));
    }
    return base::ok();
  }
  if (std::holds_alternative<ServiceUninstall>(command)) {
    auto removed = uninstall_agent_service(scope, host);
    if (!removed) {
      return removed.error();
    }
    print_line(*removed);
    return base::ok();
  }
  // Status and uninstall have returned by now. std::get would throw for a new alternative of
  // ServiceCommand that had no branch of its own above.
  const auto& install = std::get<ServiceInstall>(command);
  auto program = sys::own_program_path();
  if (!program) {
    return std::move(program).context("{}", LOCATING_PROGRAM).error();
  }
  // Printed before the service is created, so the warning is seen even if the creation fails.
  if (cli.system) {
    fmt::print(stderr, "{}\n", SYSTEM_SERVICE_WARNING);
  }
  auto created = create_agent_service(*program, folder, install.detach_grace, scope, host);
  if (!created) {
    return created.error();
  }
  // A note from the helper step is printed but does not fail the command, because the service
  // itself has been created by now.
  if (cli.system && !install.without_network) {
    if (std::optional<std::string> note = ensure_network_helper(*program)) {
      fmt::print(stderr, "{}\n", *note);
    }
  }
  print_line(*created);
  auto membership = mesh::load_control_toml(folder);
  if (!membership) {
    return membership.error();
  }
  // The closing note is only for a device with neither a network nor trusted peers; either one
  // ends the install without it.
  if (*membership) {
    return base::ok();
  }
  auto peers = read_trusted_peers_file(folder);
  if (!peers) {
    return peers.error();
  }
  if (peers->empty()) {
    // Notes go to standard error, with the warnings.
    fmt::print(stderr, "{}\n", fmt::format(NOT_IN_A_NETWORK_NOTE, system_piece(cli)));
  }
  return base::ok();
}

} // namespace

// An explicit state folder wins over --system, and --system over the user's own folder. With both
// given, cli.system still decides the service scope and whether the folder gets prepared.
Result<fs::path> choose_state_folder(const Cli& cli) {
  if (cli.state_dir) {
    return *cli.state_dir;
  }
  if (cli.system) {
    return machine_state_folder();
  }
  return local_state_folder(AGENT_FOLDER_NAME);
}

Result<void> run_cli_command(const Cli& cli, const fs::path& state_folder) {
  // Done before the dispatch, so that no handler runs on a folder whose preparation failed. The
  // lines returned on success are warnings and do not stop the command.
  if (needs_prepared_folder(cli)) {
    auto prepared = prepare_state_folder(state_folder);
    if (!prepared) {
      return prepared.error();
    }
    for (const std::string& line : *prepared) {
      fmt::print(stderr, "{}{}\n", WARNING_PREFIX, line);
    }
  }
  // Each command type has its own branch, chosen at compile time. The static_assert in the last
  // one stops the build when a new type is added to the variant without a branch here.
  return std::visit(
      [&](const auto& command) -> Result<void> {
        using Command = std::decay_t<decltype(command)>;
        if constexpr (std::is_same_v<Command, IdCommand>) {
          return run_id(state_folder);
        } else if constexpr (std::is_same_v<Command, TrustCommand>) {
          return run_trust(command, state_folder);
        } else if constexpr (std::is_same_v<Command, LeaveCommand>) {
          return run_leave_command(state_folder, sys::AuthorityFolder::machine(), print_line);
        } else if constexpr (std::is_same_v<Command, HttpsCommands>) {
          return run_https_command(state_folder,
                                   cli.system ? SystemFlag::Given : SystemFlag::Absent, command,
                                   print_line);
        } else if constexpr (std::is_same_v<Command, AdminFilesCommand>) {
          return base::Error(std::string(ADMIN_FILES_REFUSED));
        } else if constexpr (std::is_same_v<Command, JoinCommand>) {
          // A marker in place of the ticket has it read from standard input, which keeps the
          // ticket itself out of the process's arguments.
          if (command.ticket == JOIN_TICKET_FROM_INPUT) {
            return run_join_command(state_folder, read_ticket_from_input(std::cin), command.key,
                                    cli.system, print_line);
          }
          return run_join_command(state_folder, command.ticket, command.key, cli.system,
                                  print_line);
        } else if constexpr (std::is_same_v<Command, SubnetCommand>) {
          return run_subnet_command(state_folder, system_piece(cli), command, print_line);
        } else if constexpr (std::is_same_v<Command, ExitCommand>) {
          return run_exit_command(state_folder, system_piece(cli), command, print_line);
        } else if constexpr (std::is_same_v<Command, UsbCommand>) {
          return run_usb(cli, command, state_folder);
        } else if constexpr (std::is_same_v<Command, RunCommand>) {
          return run_agent(state_folder, command.detach_grace);
        } else if constexpr (std::is_same_v<Command, AuditCommand>) {
          return run_audit_command(state_folder, command, print_line);
        } else if constexpr (std::is_same_v<Command, ServiceCommand>) {
          return run_service(cli, command, state_folder);
        } else if constexpr (std::is_same_v<Command, ServiceRunCommand>) {
          return run_agent_service(state_folder, command.detach_grace);
        } else {
          // The child roles run from agent_main, before any of this.
          static_assert(std::is_same_v<Command, ScreenHelperCommand> ||
                        std::is_same_v<Command, InJobCommand> ||
                        std::is_same_v<Command, AsAccountCommand>);
          // Not reached through agent_main, which returns a child role's own exit code or, if no
          // folder could be chosen, reports that error instead.
          return base::Error("a child role is not a command", base::ErrorKind::InvalidInput);
        }
      },
      cli.command);
}

int agent_main(const Cli& cli) {
  // The screen helper needs no state folder; the other child roles need one, and none of them
  // logs.
  if (const auto* screen = std::get_if<ScreenHelperCommand>(&cli.command)) {
    return run_screen_helper(*screen);
  }
  auto folder = choose_state_folder(cli);
  // A failed choice is not reported yet: logging is set up first, and the error then becomes the
  // outcome below. A child role that needs the folder therefore ends with exit code 1 in that
  // case.
  if (folder) {
    if (const auto* job = std::get_if<InJobCommand>(&cli.command)) {
      return run_in_job(*job);
    }
    if (const auto* account = std::get_if<AsAccountCommand>(&cli.command)) {
      return run_as_account(*account, *folder);
    }
  }
  // `run` and the service set up a log file of their own.
  if (!std::holds_alternative<RunCommand>(cli.command) &&
      !std::holds_alternative<ServiceRunCommand>(cli.command)) {
    // Colour is used only when standard error is a terminal, so redirected output holds no colour
    // codes.
    init_agent_logging(sys::is_terminal(sys::STANDARD_ERROR));
  }
  // A folder error is turned into the same Result type, so that both kinds of failure share one
  // report and one exit code.
  Result<void> outcome = folder ? run_cli_command(cli, *folder) : Result<void>(folder.error());
  if (outcome) {
    return 0;
  }
  base::print_error_report(outcome.error());
  return 1;
}

} // namespace quorvel::agent
