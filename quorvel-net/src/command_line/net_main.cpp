#include "quorvel/net/command_line/net_main.h"

#include "quorvel/net/apply/system_changes.h"
#include "quorvel/net/callers/caller_connection.h"
#include "quorvel/net/inbox/owner_message.h"
#include "quorvel/net/linux_system/linux_net_system.h"
#include "quorvel/net/owner/net_system.h"
#include "quorvel/net/packets/adapter_pump.h"
#include "quorvel/net/packets/client_packets.h"

#include "quorvel/ip/program.h"

#include "quorvel/sys/machine_authorities.h"
#include "quorvel/sys/root_store.h"
#include "quorvel/sys/service_notify.h"
#include "quorvel/sys/state_folder.h"
#include "quorvel/sys/system_commands.h"

#include "quorvel/base/log.h"
#include "quorvel/base/runtime.h"
#include "quorvel/base/stop_signals.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>

#include <memory>

namespace quorvel::net {
namespace {
namespace asio = boost::asio;

base::log::Logger net_log() {
  return base::log::Logger(std::string(NET_LOG_TARGET));
}

// Told to the service manager in service mode; a manager that cannot be told is logged once.
void tell_service_manager(bool service, std::string_view state) {
  if (!service) {
    return;
  }
  if (auto told = sys::notify_service_manager(state); !told) {
    net_log().warn("could not tell the service manager: {}", told.error().chain_text());
  }
}

asio::awaitable<base::Result<void>> serve(RunCommand command, asio::thread_pool& blocking) {
  auto executor = co_await asio::this_coro::executor;
  // Caught from the start, so that a stop during start-up is kept until serving waits for it.
  auto signals = std::make_shared<base::StopSignals>(executor);
  sys::ProcessCommandRunner runner;
  LinuxNetSystem system(executor, runner, LinuxSystemPlaces::standard(command.server.state_dir));
  SystemChanges applier(system);
  OwnerInbox inbox;
  base::StopSource connections(executor);
  base::Clock& clock = base::SystemClock::instance();
  AdapterPumps pumps(executor, inbox, clock);
  const bool service = command.service;
  const AuthorityStore authorities{sys::AuthorityFolder::network_server(), runner,
                                   sys::RootStore::machine()};
  base::Result<void> served = co_await run_net_server(
      std::move(command.server), [signals] { return ip::wait_for_ctrl_c(signals); },
      NetServerRun{inbox, system, applier, pumps,
                   [&clock](std::shared_ptr<SharedAdapterState> shared) {
                     return std::make_unique<ClientPackets>(std::move(shared), clock);
                   },
                   clock, blocking, connections,
                   [service] { tell_service_manager(service, SERVICE_READY); }, &authorities});
  tell_service_manager(service, SERVICE_STOPPING);
  // Connections still open get a bounded time to close; what is left then is abandoned.
  co_await connections.stop(clock, RUNTIME_SHUTDOWN_GRACE);
  co_return served;
}

} // namespace

void set_up_net_logging(const RunCommand& command) {
  ip::LogPlace place;
  if (command.log_file) {
    // The folder is the server's own; made here so that the log can go into it.
    if (sys::create_private_folder(command.server.state_dir)) {
      place.file = command.server.state_dir / NET_LOG_FILE;
      place.also_standard_error = true;
    }
  }
  ip::set_up_logging(place);
}

int net_main(const RunCommand& command) {
  set_up_net_logging(command);
  tell_service_manager(command.service, SERVICE_STARTING);
  asio::io_context io;
  asio::thread_pool pool(2);
  base::Result<void> ran = base::run_main_task(io, pool, "network server", serve(command, pool));
  if (!ran) {
    net_log().error("{}", ran.error().chain_text());
    return 1;
  }
  return 0;
}

} // namespace quorvel::net
