/*
 * Keeps the packet state supplied with the map of the network, by holding a watch stream to the
 * control plane and opening it again whenever it ends. Each map received goes to the state.
 * Between attempts it waits for a growing pause, and it returns only when that wait fails.
 */
#include "quorvel/agent/packets/network_map.h"

#include "quorvel/mesh/control_client/network_watch.h"

#include "quorvel/base/log.h"

#include <algorithm>
#include <string>
#include <utility>
#include <variant>

namespace quorvel::agent {
namespace {

namespace asio = boost::asio;

constexpr std::chrono::milliseconds FIRST_PAUSE{500};
constexpr std::uint32_t DOUBLINGS = 4;
constexpr std::uint32_t SHORT_PAUSES = 9;
constexpr std::chrono::seconds LONG_PAUSE{60};

} // namespace

// Counts 0 to 4 give 500 ms, 1 s, 2 s, 4 s and 8 s, counts 5 to 8 stay at 8 s, and from 9 on it is
// 60 s.
base::Clock::duration network_map_pause(std::uint32_t failures) {
  if (failures >= SHORT_PAUSES) {
    return LONG_PAUSE;
  }
  return FIRST_PAUSE * (1U << std::min(failures, DOUBLINGS));
}

asio::awaitable<void> follow_network_map(mesh::MeshNode node, mesh::ControlPlaneAddress control,
                                         std::shared_ptr<PacketState> state) {
  base::Clock& clock = *node.runtime.clock;
  const base::log::Logger logger{std::string(PACKETS_TARGET)};
  std::uint32_t failures = 0;
  for (;;) {
    base::Result<mesh::NetworkWatch> watch =
        co_await mesh::open_network_stream(node, control, NETWORK_MAP_CONNECT_LIMIT);
    while (watch) {
      base::Result<proto::PeerMapReply> reply = co_await watch->next();
      if (!reply) {
        logger.debug("waiting for the map of the network: {}", reply.error().chain_text());
        break;
      }
      const auto* map = std::get_if<proto::PeerMapReply::Map>(&reply->value);
      if (map == nullptr) {
        logger.debug("waiting for the map of the network: the control plane refused the watch");
        break;
      }
      // Reset by a map and not by a mere connection, so a control plane that accepts the stream
      // and then refuses the watch still meets growing pauses.
      failures = 0;
      state->set_network_map(map->map);
    }
    // A stream that broke off was logged inside the loop; this covers one that never opened.
    if (!watch) {
      logger.debug("waiting for the map of the network: {}", watch.error().chain_text());
    }
    if (!co_await clock.wait_for(network_map_pause(failures))) {
      co_return;
    }
    // Capped at the count that already selects the long pause, so it cannot overflow.
    failures = std::min(failures + 1, SHORT_PAUSES);
  }
}

} // namespace quorvel::agent
