/*
 * Reads and switches a machine's keep-awake state and checks the ways to connect to it. The
 * keep-awake coroutines only set the time limit and make the request; start_keep_awake_action runs
 * one on the runner's executor, fills the shared slot and then repaints. The connection check is
 * tracked in the caller's running action instead of a slot.
 */
#include "quorvel/desktop/admin_actions/machine_agent_checks.h"

#include "quorvel/mesh/agent_client/files/file_requests.h"
#include "quorvel/mesh/network_view/device_access.h"

#include "quorvel/base/runtime.h"

#include <boost/asio/co_spawn.hpp>

#include <exception>
#include <source_location>
#include <utility>

namespace quorvel::desktop {

namespace asio = boost::asio;

bool asks_keep_awake(const proto::Device& machine) {
  return machine.online && mesh::device_access_set(machine.access).bits != 0;
}

asio::awaitable<base::Result<proto::AwakeState>> ask_machine_keep_awake(mesh::AgentTarget target) {
  target.timeout = KEEP_AWAKE_LIMIT;
  // nullopt names no wished state, whereas the switch below passes true or false.
  co_return co_await mesh::set_machine_keep_awake(std::move(target), std::nullopt);
}

// Sends the opposite of the state the caller showed: shown_on true sends false.
asio::awaitable<base::Result<proto::AwakeState>> switch_machine_keep_awake(mesh::AgentTarget target,
                                                                           bool shown_on) {
  target.timeout = KEEP_AWAKE_LIMIT;
  co_return co_await mesh::set_machine_keep_awake(std::move(target), !shown_on);
}

void start_keep_awake_action(const ActionRunner& runner,
                             asio::awaitable<base::Result<proto::AwakeState>> action,
                             std::shared_ptr<KeepAwakeSlot> slot) {
  // The handler holds its own slot and repaint, since runner is only a reference and may be gone
  // on completion.
  asio::co_spawn(
      runner.executor, base::detail::wrap_task(std::move(action)),
      [slot = std::move(slot), repaint = runner.repaint, where = std::source_location::current()](
          std::exception_ptr exception,
          std::optional<base::Result<proto::AwakeState>> result) mutable {
        // An exception or a missing result becomes an error, so the slot gets an outcome either
        // way, and before the repaint.
        slot->put((exception || !result)
                      ? base::Result<proto::AwakeState>(
                            base::detail::escaped_exception("keep-awake", exception, where))
                      : std::move(*result));
        slot.reset();
        if (repaint) {
          repaint();
        }
      });
}

void check_machine_connection(
    const ActionRunner& runner, mesh::AgentTarget target,
    std::optional<StartedTypedAction<mesh::ConnectionCheckReport>>& running) {
  target.timeout = mesh::CHECK_CONNECT_LIMIT;
  replace_typed_action(running, start_typed_action(runner.executor,
                                                   mesh::check_connection_ways(std::move(target)),
                                                   runner.repaint));
}

} // namespace quorvel::desktop
