#include "quorvel/network/run/service_run.h"

#include "quorvel/network/event_loop/control_events.h"
#include "quorvel/network/pipe_server/pipe_server.h"
#include "quorvel/network/service/private_network.h"

#include "quorvel/ip/program/program.h"
#include "quorvel/ip/program/service_run.h"

#include "quorvel/mesh/node/membership.h"
#include "quorvel/mesh/node/setup/endpoint_thread.h"

#include "quorvel/sys/state_folder.h"

#include "quorvel/base/log.h"
#include "quorvel/base/loop_thread.h"
#include "quorvel/base/loop_threads.h"
#include "quorvel/base/runtime.h"
#include "quorvel/base/stop_signals.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>

#include <memory>

namespace quorvel::network {
namespace {
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

inline constexpr std::string_view NETWORK_LOG_TARGET = "quorvel_network";
inline constexpr std::string_view CREATING_STATE_FOLDER = "creating {}";

// Threads for blocking work: key and settings files, host lookups of the node.
constexpr std::size_t BLOCKING_THREADS = 2;

// The node's endpoint runs on `endpoint_loop`, everything else of the service on `io`: the
// packets of the private network cross both, the engine's work on one thread and their QUIC
// work (the connections' state, encryption, the UDP sockets) on the other, which meet through
// hand-offs of whole batches (datagrams offered to a connection, datagrams read from it).
ServiceRuntime service_runtime(asio::io_context& io, asio::thread_pool& blocking,
                               base::LoopThread& endpoint_loop) {
  ServiceRuntime runtime{io.get_executor(), &blocking};
  runtime.endpoint = endpoint_loop.executor();
  return runtime;
}

// The service's tasks run on the io_context itself, never on the main task's strand, which
// goes away with the main task.
asio::awaitable<base::Result<void>> run_with_runtime_task(RunOptions options, StopSignal stop,
                                                          std::function<void()> on_serving,
                                                          ServiceRuntime runtime) {
  co_return co_await run_network_service(std::move(options), std::move(stop), std::move(on_serving),
                                         runtime);
}

// Builds the runtime and runs the service on it to its end.
base::Result<void> run_with_runtime(const RunOptions& options, StopSignal stop,
                                    std::function<void()> on_serving) {
  base::LoopThread endpoint_loop(mesh::name_endpoint_thread);
  asio::io_context io(base::PACKET_LOOP_THREADS);
  asio::thread_pool blocking(BLOCKING_THREADS);
  base::Result<void> ended =
      base::run_main_task(io, blocking, "network service",
                          run_with_runtime_task(options, std::move(stop), std::move(on_serving),
                                                service_runtime(io, blocking, endpoint_loop)),
                          base::PACKET_LOOP_THREADS);
  endpoint_loop.end_beside(io);
  return ended;
}

int report_exit(const base::Result<void>& result) {
  if (result) {
    return 0;
  }
  base::log::Logger(std::string(NETWORK_LOG_TARGET)).error("{}", result.error().chain_text());
  return 1;
}

} // namespace

asio::awaitable<base::Result<void>> run_network_service(RunOptions options, StopSignal stop,
                                                        std::function<void()> on_serving,
                                                        ServiceRuntime runtime) {
  // Made before anything is asked, so that the first setting a program changes can be written.
  auto make_folder = [dir = options.state_dir]() -> base::Result<void> {
    if (auto made = sys::create_private_folder(dir); !made) {
      return std::move(made.error()).context(CREATING_STATE_FOLDER, dir.string());
    }
    return base::ok();
  };
  if (auto made = co_await base::run_blocking(*runtime.blocking, std::move(make_folder)); !made) {
    co_return std::move(made.error());
  }
  ServiceListener listener =
      co_await open_pipe_listener(options.pipe, options.allow, *runtime.clock);
  const std::filesystem::path dir = options.state_dir;
  auto read_membership = [dir] {
    return mesh::load_control_toml(dir);
  };
  base::Result<std::optional<mesh::Membership>> membership =
      co_await base::run_blocking(*runtime.blocking, std::move(read_membership));
  if (!membership) {
    base::Error failed = std::move(membership.error());
    listener.listener.close();
    co_return failed;
  }
  auto events = std::make_shared<ControlEvents>(runtime.executor, EVENT_ROOM);
  auto service = std::make_shared<SharedService>(SharedService{
      base::Permits::create(runtime.executor, 1), read_service_state(std::move(options), runtime)});
  service->state.membership = std::move(*membership);
  service->state.events = events;
  {
    base::Result<base::Permit> held = co_await service->lock->take();
    if (held) {
      co_await private_network_on(service->state);
    }
  }
  // Made before the pipe is served; ends its connections before the state's end.
  PipeLoops loops;
  if (on_serving) {
    on_serving();
  }
  (void)co_await (accept_pipe_callers(listener, service, loops) ||
                  handle_control_events(events, service, known_again_recheck(runtime)) || stop());
  // A question being answered ends first, so that the network is off after it.
  co_await loops.close_connections();
  {
    // A join under way ends first: it would turn the network on again.
    base::Result<base::Permit> held = co_await take_lock_between_joins(*service);
    if (held) {
      co_await private_network_off(service->state);
      // Its task must end while the runtime still runs it.
      co_await abort_recheck(service->state);
    }
  }
  listener.listener.close();
  co_return base::Result<void>();
}

int network_main(const Cli& cli) {
  ip::set_up_logging(ip::LogPlace{log_file_of(cli), false});
  if (cli.service) {
    const RunOptions options = cli.options;
    base::Result<ip::ServiceEnd> ended = ip::run_as_service([&options](ip::ServiceControl control) {
      return run_with_runtime(options, std::move(control.stop), std::move(control.serving));
    });
    if (!ended) {
      return report_exit(ended.error());
    }
    return ip::exit_status_of(*ended);
  }
  base::LoopThread endpoint_loop(mesh::name_endpoint_thread);
  asio::io_context io(base::PACKET_LOOP_THREADS);
  asio::thread_pool blocking(BLOCKING_THREADS);
  // Caught from the start, so that a Ctrl-C during start-up is kept until the run waits.
  auto signals = std::make_shared<base::StopSignals>(io.get_executor());
  StopSignal stop = [signals]() -> asio::awaitable<void> {
    return ip::wait_for_ctrl_c(signals);
  };
  const base::Result<void> ended =
      base::run_main_task(io, blocking, "network service",
                          run_with_runtime_task(cli.options, std::move(stop), {},
                                                service_runtime(io, blocking, endpoint_loop)),
                          base::PACKET_LOOP_THREADS);
  endpoint_loop.end_beside(io);
  return report_exit(ended);
}

} // namespace quorvel::network
