#include "quorvel/network/service/kill_switch.h"

#include "quorvel/network/service/private_network.h"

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
  // The release at the network helper, over the engine's live link or a connection of its
  // own, comes with the one-off switch-off; until then `exit_on` stays recorded.
  co_return;
}

} // namespace quorvel::network
