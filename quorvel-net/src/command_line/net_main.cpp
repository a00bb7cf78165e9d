#include "quorvel/net/command_line/net_main.h"

#include "quorvel/net/apply/system_changes.h"
#include "quorvel/net/callers/caller_connection.h"
#include "quorvel/net/inbox/owner_message.h"
#include "quorvel/net/linux_system/linux_net_system.h"
#include "quorvel/net/owner/net_system.h"
#include "quorvel/net/packets/adapter_pump.h"
#include "quorvel/net/packets/client_packets.h"
#include "quorvel/net/server/net_server.h"

#include "quorvel/ip/program.h"
#include "quorvel/ip/winsvc.h"

#include "quorvel/sys/machine_authorities.h"
#include "quorvel/sys/root_store.h"
#include "quorvel/sys/state_folder.h"
#include "quorvel/sys/system_commands.h"

#include "quorvel/base/log.h"
#include "quorvel/base/runtime.h"
#include "quorvel/base/stop_signals.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>

#include <functional>
#include <memory>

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
  if (command.service) {
    base::Result<ip::ServiceEnd> ended = ip::run_as_service([&command](ip::ServiceControl control) {
      asio::io_context io;
      asio::thread_pool pool(2);
      return base::run_main_task(
          io, pool, "network server",
          serve(command, pool, std::move(control.stop), std::move(control.serving)));
    });
    if (!ended) {
      net_log().error("{}", ended.error().chain_text());
      return 1;
    }
    return ip::exit_status_of(*ended);
  }
  asio::io_context io;
  asio::thread_pool pool(2);
  // Caught from the start, so that a Ctrl-C during start-up is kept until serving waits for it.
  auto signals = std::make_shared<base::StopSignals>(io.get_executor());
  StopSignal stop = [signals] {
    return ip::wait_for_ctrl_c(signals);
  };
  base::Result<void> ran =
      base::run_main_task(io, pool, "network server", serve(command, pool, std::move(stop), {}));
  if (!ran) {
    net_log().error("{}", ran.error().chain_text());
    return 1;
  }
  return 0;
}

} // namespace quorvel::net
