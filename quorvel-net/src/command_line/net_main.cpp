#include "quorvel/net/command_line/net_main.h"

#include "quorvel/net/install/helper/update_helper.h"
#include "quorvel/net/install/installing/update_install.h"
#include "quorvel/net/install/places/folder_securing.h"
#include "quorvel/net/install/reopening/reopen_list.h"
#include "quorvel/net/install/setup/helper_service.h"
#include "quorvel/net/install/setup/network_services.h"
#include "quorvel/net/network/apply/system_changes.h"
#include "quorvel/net/network/authorities/authority_removal.h"
#include "quorvel/net/network/callers/connection/caller_connection.h"
#include "quorvel/net/network/journal/change_journal.h"
#include "quorvel/net/network/linux_system/linux_net_system.h"
#include "quorvel/net/network/owner/net_system.h"
#include "quorvel/net/network/owner/owner_message.h"
#include "quorvel/net/network/packets/adapter_pump.h"
#include "quorvel/net/network/packets/client_packets.h"
#include "quorvel/net/network/server/net_server.h"

#include "quorvel/ip/pipes/pipes.h"
#include "quorvel/ip/program/program.h"
#include "quorvel/ip/program/service_run.h"

#include "quorvel/sys/local_pipe.h"
#include "quorvel/sys/machine_accounts.h"
#include "quorvel/sys/machine_authorities.h"
#include "quorvel/sys/root_store.h"
#include "quorvel/sys/service_unit.h"
#include "quorvel/sys/socket_program.h"
#include "quorvel/sys/state_folder.h"
#include "quorvel/sys/system_commands.h"

#include "quorvel/proto/release_signature.h"

#include "quorvel/base/log.h"
#include "quorvel/base/loop_threads.h"
#include "quorvel/base/runtime.h"
#include "quorvel/base/stop_signals.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>

#include <functional>
#include <iostream>
#include <memory>
#include <thread>
#include <type_traits>

namespace quorvel::net {
namespace {
namespace asio = boost::asio;

base::log::Logger net_log() {
  return base::log::Logger(std::string(NET_LOG_TARGET));
}

// `serving` tells the service manager, under it, that the pipe is served.
asio::awaitable<base::Result<void>> serve(RunCommand command, asio::thread_pool& blocking,
                                          StopSignal stop, std::function<void()> serving) {
  auto executor = co_await asio::this_coro::executor;
  sys::ProcessCommandRunner runner;
  LinuxNetSystem system(executor, runner, LinuxSystemPlaces::standard(command.server.state_dir));
  SystemChanges applier(system);
  OwnerInbox inbox;
  base::StopSource connections(executor);
  base::Clock& clock = base::SystemClock::instance();
  AdapterPumps pumps(executor, inbox, clock);
  const AuthorityStore authorities{sys::AuthorityFolder::network_server(), runner,
                                   sys::RootStore::machine()};
  base::Result<void> served = co_await run_net_server(
      std::move(command.server), std::move(stop),
      NetServerRun{inbox, system, applier, pumps,
                   [&clock](std::shared_ptr<SharedAdapterState> shared) {
                     return std::make_unique<ClientPackets>(std::move(shared), clock);
                   },
                   clock, blocking, connections, std::move(serving), &authorities});
  // Connections still open get a bounded time to close; what is left then is abandoned.
  co_await connections.stop(clock, RUNTIME_SHUTDOWN_GRACE);
  co_return served;
}

void set_up_net_logging(const RunCommand& command) {
  ip::LogPlace place;
  if (command.log_file) {
    place.file = command.server.state_dir / NET_LOG_FILE;
    place.also_standard_error = true;
  }
  ip::set_up_logging(place);
}

void print_warning(std::string_view line) {
  std::cerr << WARNING_PREFIX << line << '\n';
}

int failed(const base::Error& error) {
  std::cerr << FAILURE_PREFIX << error.chain_text() << '\n';
  return 1;
}

int answered(const base::Result<std::string>& answer) {
  if (!answer) {
    return failed(answer.error());
  }
  std::cout << *answer << '\n';
  return 0;
}

sys::FolderGuardMode guard_mode(const NetCli& cli) {
  return cli.state_dir_is_default ? sys::FolderGuardMode::Replace : sys::FolderGuardMode::Create;
}

// The installer's view of this machine, for the one-shot subcommands.
struct MachineInstaller {
  std::unique_ptr<sys::ServiceControl> control = sys::machine_service_control();
  sys::ProcessCommandRunner runner;
  MachineAccounts accounts;
  InstallerHost host;

  explicit MachineInstaller(const NetCli& cli)
      : host{.places = MachinePlaces::standard(),
             .units = {MachinePlaces::standard().unit_folder, *control,
                       [](std::chrono::milliseconds pause) {
                         std::this_thread::sleep_for(pause);
                       }},
             .accounts = accounts,
             .runner = runner,
             .own_program = sys::own_program_path().value_or(std::filesystem::path()),
             .restore_system = restore_system_settings,
             .warn = print_warning} {
    host.places.net_state = cli.state_dir;
  }
};

int run_server(const RunCommand& command, const NetCli& cli) {
  if (auto secured = secure_state_folder(cli.state_dir, guard_mode(cli), print_warning); !secured) {
    return failed(secured.error());
  }
  set_up_net_logging(command);
  if (command.service) {
    base::Result<ip::ServiceEnd> ended = ip::run_as_service([&command](ip::ServiceControl control) {
      asio::io_context io(base::PACKET_LOOP_THREADS);
      asio::thread_pool pool(2);
      return base::run_main_task(
          io, pool, "network server",
          serve(command, pool, std::move(control.stop), std::move(control.serving)),
          base::PACKET_LOOP_THREADS);
    });
    if (!ended) {
      net_log().error("{}", ended.error().chain_text());
      return 1;
    }
    return ip::exit_status_of(*ended);
  }
  asio::io_context io(base::PACKET_LOOP_THREADS);
  asio::thread_pool pool(2);
  // Caught from the start, so that a Ctrl-C during start-up is kept until serving waits for it.
  auto signals = std::make_shared<base::StopSignals>(io.get_executor());
  StopSignal stop = [signals] {
    return ip::wait_for_ctrl_c(signals);
  };
  base::Result<void> ran =
      base::run_main_task(io, pool, "network server", serve(command, pool, std::move(stop), {}),
                          base::PACKET_LOOP_THREADS);
  if (!ran) {
    net_log().error("{}", ran.error().chain_text());
    return failed(ran.error());
  }
  return 0;
}

HelperConfig helper_config(const MachinePlaces& places) {
  return {.socket = sys::pipe_path(ip::HELPER_PIPE, sys::PipeFolders::standard()),
          .folder = places.helper_state,
          .release_key = proto::built_in_release_key(),
          .build = NET_BUILD,
          .installer_command =
              [](const std::filesystem::path& package) {
                return installer_command(package, systemd_runs_machine());
              },
          .set_up = [](std::string_view account) -> base::Result<void> {
            NetCli cli{.state_dir = MachinePlaces::standard().net_state};
            MachineInstaller installer(cli);
            return set_up_for_caller(account, installer.host);
          }};
}

// Serves until `stop` completes; without one, until the first SIGINT or SIGTERM.
base::Result<void> serve_helper(HelperConfig config, std::function<asio::awaitable<void>()> stop,
                                std::function<void()> serving, const ReopenHost& reopen) {
  asio::io_context io;
  asio::thread_pool pool(2);
  auto blocking = pool.get_executor();
  if (!stop) {
    // Caught from the start, so that a stop during start-up is kept until serving waits for it.
    auto signals = std::make_shared<base::StopSignals>(io.get_executor());
    stop = [signals] {
      return ip::wait_for_ctrl_c(signals);
    };
  }
  config.at_start = [serving, reopen, blocking]() -> asio::awaitable<void> {
    if (serving) {
      serving();
    }
    return reopen_closed_apps(reopen, blocking);
  };
  return base::run_main_task(io, pool, "update helper",
                             run_update_helper(std::move(config), std::move(stop), blocking,
                                               base::SystemClock::instance()));
}

int run_helper(const HelperRunCommand& command) {
  const MachinePlaces places = MachinePlaces::standard();
  if (auto secured =
          secure_state_folder(places.helper_state, sys::FolderGuardMode::Replace, print_warning);
      !secured) {
    return failed(secured.error());
  }
  ip::LogPlace place;
  if (command.service) {
    place.file = places.helper_state / HELPER_LOG_FILE;
  }
  ip::set_up_logging(place);
  sys::ProcessCommandRunner runner;
  const std::filesystem::path own = sys::own_program_path().value_or(std::filesystem::path());
  const ReopenHost reopen{.folder = places.helper_state,
                          .program = own.parent_path() / APP_PROGRAM_NAME,
                          .runner = runner,
                          .uid_of = sys::account_uid};
  base::Result<void> ran;
  if (command.service) {
    auto ended = ip::run_as_service([&](ip::ServiceControl control) {
      return serve_helper(helper_config(places), std::move(control.stop),
                          std::move(control.serving), reopen);
    });
    if (!ended) {
      return failed(ended.error());
    }
    return ip::exit_status_of(*ended);
  }
  ran = serve_helper(helper_config(places), {}, {}, reopen);
  if (!ran) {
    net_log().error("{}", ran.error().chain_text());
    return failed(ran.error());
  }
  return 0;
}

// Before anything else takes standard input: the caller's socket must not reach the installer.
int install_one_update() {
  base::Result<sys::FileDescriptor> caller = sys::take_socket_input();
  if (!caller) {
    return failed(caller.error());
  }
  const MachinePlaces places = MachinePlaces::standard();
  if (auto secured =
          secure_state_folder(places.helper_state, sys::FolderGuardMode::Replace, print_warning);
      !secured) {
    return failed(secured.error());
  }
  ip::set_up_logging(ip::LogPlace{});
  sys::ProcessCommandRunner runner;
  const std::filesystem::path own = sys::own_program_path().value_or(std::filesystem::path());
  const ReopenHost reopen{.folder = places.helper_state,
                          .program = own.parent_path() / APP_PROGRAM_NAME,
                          .runner = runner,
                          .uid_of = sys::account_uid};
  asio::io_context io;
  asio::thread_pool pool(2);
  auto blocking = pool.get_executor();
  base::Result<sys::LocalStream> stream =
      sys::local_stream_of(io.get_executor(), std::move(*caller));
  if (!stream) {
    return failed(stream.error());
  }
  // The package closed the apps that ran and left them in the list; no helper restarts to open
  // them again, so this copy does once the install ended.
  auto at_end = [&reopen, blocking]() -> asio::awaitable<void> {
    return reopen_closed_apps(reopen, blocking);
  };
  base::Result<void> served = base::run_main_task(
      io, pool, "update",
      serve_one_caller(std::move(*stream), helper_config(places), std::move(at_end), blocking,
                       base::SystemClock::instance()));
  if (!served) {
    return failed(served.error());
  }
  return 0;
}

int restore(const NetCli& cli) {
  std::error_code code;
  if (!std::filesystem::exists(cli.state_dir, code)) {
    return 0;
  }
  if (auto secured = secure_state_folder(cli.state_dir, guard_mode(cli), print_warning); !secured) {
    return failed(secured.error());
  }
  if (auto restored = restore_system_settings(cli.state_dir); !restored) {
    return failed(restored.error());
  }
  return 0;
}

int update(const UpdateCommand& command, const InstallerHost& host) {
  if (!command.or_install && !is_service_installed(host.units, NET_SERVICE)) {
    std::cout << NETWORK_NOT_SET_UP << '\n';
    return 0;
  }
  return answered(install_network_service(read_record(host.places.net_state, OWNER_FILE), host));
}

} // namespace

base::Result<void> restore_system_settings(const std::filesystem::path& state_dir) {
  auto journal = load_change_journal(state_dir);
  if (!journal) {
    return journal.error();
  }
  asio::io_context io;
  sys::ProcessCommandRunner runner;
  LinuxNetSystem system(io.get_executor(), runner, LinuxSystemPlaces::standard(state_dir));
  if (auto undone = system.undo_system_changes(*journal, true); !undone) {
    return undone;
  }
  const AuthorityStore authorities{sys::AuthorityFolder::network_server(), runner,
                                   sys::RootStore::machine()};
  return remove_added_authorities(state_dir, authorities);
}

int net_main(const NetCli& cli) {
  return std::visit(
      [&cli](const auto& command) -> int {
        using Command = std::decay_t<decltype(command)>;
        if constexpr (std::is_same_v<Command, RunCommand>) {
          return run_server(command, cli);
        } else if constexpr (std::is_same_v<Command, RestoreCommand>) {
          return restore(cli);
        } else if constexpr (std::is_same_v<Command, HelperRunCommand>) {
          return run_helper(command);
        } else if constexpr (std::is_same_v<Command, HelperInstallUpdateCommand>) {
          return install_one_update();
        } else {
          MachineInstaller installer(cli);
          const InstallerHost& host = installer.host;
          if constexpr (std::is_same_v<Command, InstallCommand>) {
            return answered(install_network_service(command.owner, host));
          } else if constexpr (std::is_same_v<Command, UpdateCommand>) {
            return update(command, host);
          } else if constexpr (std::is_same_v<Command, UninstallCommand>) {
            return answered(uninstall_network_service(command.purge, host));
          } else if constexpr (std::is_same_v<Command, StatusCommand>) {
            if (!is_service_installed(host.units, NET_SERVICE)) {
              return answered(std::string(NETWORK_NOT_SET_UP));
            }
            return answered(network_service_status(host));
          } else if constexpr (std::is_same_v<Command, HelperInstallCommand>) {
            return answered(install_helper_service(host));
          } else {
            static_assert(std::is_same_v<Command, HelperUninstallCommand>);
            return answered(uninstall_helper_service(host));
          }
        }
      },
      cli.command);
}

} // namespace quorvel::net
