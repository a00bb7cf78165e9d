#include "quorvel/network/service/kill_switch.h"

#include "quorvel/network/service/private_network.h"

#include "quorvel/mesh/kill_switch/net_server_switch_off.h"

#include "quorvel/base/log.h"

namespace quorvel::network {

boost::asio::awaitable<void> kill_switch_off(ServiceState& state) {
  const ExitSettings current = state.exit->current().value;
  if (current.choice.is_off() && !current.exit_on) {
    co_return;
  }
  ExitSettings off = current;
  off.choice = ExitChoice{ExitChoice::Off{}};
  if (auto saved = save_exit_settings(state.options.state_dir, off); !saved) {
    service_log().warn("{}", saved.error().chain_text());
  }
  state.exit->set(off);
  // The network helper is asked over a connection of its own, also while the packet engine's
  // link to it runs.
  auto releasing =
      mesh::release_kill_switch_at_net_server(*state.runtime.clock, state.options.net_pipe);
  base::Result<void> released = co_await std::move(releasing);
  if (!released) {
    service_log().warn(mesh::KILL_SWITCH_NOT_OFF_FORMAT, released.error());
    co_return;
  }
  remove_exit_on_file(state.options.state_dir);
  off.exit_on = false;
  state.exit->set(off);
}

} // namespace quorvel::network
