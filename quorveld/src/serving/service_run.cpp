#include "quorvel/agent/serving/service_run.h"

#include "quorvel/agent/command_line/command_line.h"
#include "quorvel/agent/runtime/agent_logging.h"
#include "quorvel/agent/runtime/agent_runtime.h"
#include "quorvel/agent/service/agent_service.h"
#include "quorvel/agent/serving/serve.h"
#include "quorvel/agent/state/state_folder.h"
#include "quorvel/agent/updates/update_settings.h"

#include "quorvel/mesh/logs/log_panics.h"
#include "quorvel/mesh/node/setup/endpoint_thread.h"
#include "quorvel/mesh/report/crash.h"

#include "quorvel/sys/open_file_limit.h"
#include "quorvel/sys/service_notify.h"
#include "quorvel/sys/terminal.h"
#include "quorvel/sys/thread_name.h"

#include "quorvel/base/log.h"
#include "quorvel/base/log_file.h"
#include "quorvel/base/loop_thread.h"
#include "quorvel/base/stop_signals.h"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>

#include <fmt/format.h>

#include <array>
#include <memory>
#include <optional>
#include <string_view>

namespace quorvel::agent {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// The private network's packets cross the agent on two threads: the endpoint's QUIC work (the
// connections' state, encryption, the UDP sockets) on the endpoint's loop thread, the packets'
// own work on the agent's loop. A conversation the machine carries into its subnets or as an
// exit also has its bytes copied between two kernel sockets, whose TCP work in the kernel runs
// in the copying calls; that copying has a third loop, so that it takes no time of the packets'.
constexpr std::string_view FLOWS_COPYING_THREAD = "flows copying";

// When the signals cannot be caught the wait ends at once, so that serving ends rather than
// running unstoppable.
asio::awaitable<void> wait_for_stop(std::shared_ptr<base::StopSignals> signals) {
  (void)co_await signals->wait();
}

asio::awaitable<base::Result<void>>
serve_until_stopped(fs::path state_folder, std::uint64_t detach_grace, asio::thread_pool& pool,
                    asio::any_io_executor endpoint, asio::any_io_executor flows_copying) {
  // Caught from the start, so that a stop during start-up is kept until the pass waits for it.
  auto signals = std::make_shared<base::StopSignals>(co_await asio::this_coro::executor);
  StopSignal stop = [signals] {
    return wait_for_stop(signals);
  };
  ServeContext context;
  context.pool = &pool;
  context.runtime.endpoint = std::move(endpoint);
  context.flows_copying = std::move(flows_copying);
  auto serving = serve_loop(std::move(state_folder), detach_grace, stop, std::move(context));
  co_return co_await std::move(serving);
}

base::Result<void> serve_on_runtime(const fs::path& state_folder, std::uint64_t detach_grace) {
  // Every conversation the machine carries into its subnets or as an exit holds a socket or
  // two, thousands of them at once; a service starts with room for about a thousand.
  (void)sys::raise_open_file_limit();
  base::LoopThread endpoint_loop(mesh::name_endpoint_thread);
  base::LoopThread copying_loop([] { sys::name_current_thread(FLOWS_COPYING_THREAD); });
  const std::array<base::LoopThread*, 2> beside{&endpoint_loop, &copying_loop};
  return run_on_agent_runtime(
      "agent",
      [&state_folder, detach_grace, &endpoint_loop, &copying_loop](asio::thread_pool& pool) {
        return serve_until_stopped(state_folder, detach_grace, pool, endpoint_loop.executor(),
                                   copying_loop.executor());
      },
      beside);
}

// From now on every unexpected failure is logged, recorded as the state folder's problem report
// and handed on; `log` is the log file the report takes its last lines from.
void install_failure_hook(const fs::path& state_folder, std::optional<fs::path> log) {
  mesh::logs::log_panics(
      mesh::report::crash_report_path(state_folder),
      mesh::report::ReportedProgram{"agent", std::string(AGENT_VERSION), this_build().build},
      std::move(log));
}

} // namespace

base::Result<void> run_agent(const fs::path& state_folder, std::uint64_t detach_grace) {
  const bool terminal = sys::is_terminal(sys::STANDARD_ERROR);
  init_agent_logging(terminal);
  const fs::path log = agent_log_file(state_folder);
  std::optional<fs::path> log_path;
  if (auto opened = base::log::add_log_file(log, terminal, terminal); !opened) {
    (void)sys::write_text(sys::STANDARD_ERROR,
                          fmt::format(CANNOT_WRITE_LOG, log.string(), opened.error().chain_text()) +
                              "\n");
  } else {
    log_path = log;
  }
  install_failure_hook(state_folder, std::move(log_path));
  return serve_on_runtime(state_folder, detach_grace);
}

base::Result<void> run_agent_service(const fs::path& state_folder, std::uint64_t detach_grace) {
  if (auto told = sys::notify_service_manager(SERVICE_STARTING); !told) {
    return base::Error(fmt::format(NOT_STARTED_AS_SERVICE, told.error().chain_text()),
                       told.error().kind());
  }
  if (auto checked = check_state_folder_access(state_folder); !checked) {
    // A refusal that cannot be told is told by the exit status.
    (void)sys::notify_service_manager(SERVICE_FOLDER_REFUSED);
    return checked;
  }
  init_agent_logging(false);
  const fs::path log = agent_log_file(state_folder);
  install_failure_hook(state_folder, base::log::add_log_file(log, false, false)
                                         ? std::optional<fs::path>(log)
                                         : std::nullopt);
  base::Result<void> served = sys::notify_service_manager(SERVICE_RUNNING);
  if (served) {
    served = serve_on_runtime(state_folder, detach_grace);
  }
  if (auto told = sys::notify_service_manager(SERVICE_STOPPED); !told && served) {
    served = told;
  }
  if (!served) {
    base::log::Logger("quorveld::winsvc").error(SERVICE_FAILED, served.error().chain_text());
  }
  return served;
}

} // namespace quorvel::agent
