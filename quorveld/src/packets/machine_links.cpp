/*
 * Runs the link from this machine to one other machine, from connecting to closing. The packet
 * state calls the function made by machine_link_starter when a packet needs a link, and the
 * spawned task reports back to that state: mark_link_failed if no connection came about, keep_link
 * once there is one, and end_link when it is over. In between, the task reads datagrams, joins
 * them into packets and delivers these to the state.
 */
#include "quorvel/agent/packets/machine_links.h"

#include "quorvel/mesh/pq/pq_proof.h"

#include "quorvel/ip/pipes/datagram_halves.h"

#include "quorvel/proto/exchange.h"
#include "quorvel/proto/protocol_ids.h"

#include "quorvel/base/log.h"
#include "quorvel/base/runtime.h"

#include <fmt/format.h>

#include <string>
#include <utility>
#include <vector>

namespace quorvel::agent {
namespace {

namespace asio = boost::asio;

base::log::Logger link_logger(const crypto::EndpointId& machine) {
  return base::log::Logger(std::string(PACKETS_TARGET)).with("machine", machine.to_string());
}

// The connection is handed out only after the proof exchange has succeeded; until then a failure
// returns the error and nobody else has seen the connection.
asio::awaitable<base::Result<transport::Connection>>
connect_machine(mesh::MeshNode node, mesh::DeviceKey key, crypto::EndpointId machine) {
  std::vector<std::string> protocols = {std::string(proto::IP_PROTOCOL)};
  auto connection = co_await node.endpoint.connect(machine, std::move(protocols));
  if (!connection) {
    co_return std::move(connection.error());
  }
  // Set before the first wait on the connected peer, so the queue has its size by the time
  // datagrams come in.
  connection->set_datagram_queue(ip::PEER_LINK_DATAGRAM_QUEUE);
  if (auto proved = co_await mesh::exchange_pq_proof(*connection, key, *node.runtime.clock);
      !proved) {
    co_return std::move(proved.error());
  }
  co_return std::move(*connection);
}

// Gives the link the result type that spawning expects. It reports success even for a failed link,
// whose outcome the packet state has already been told.
asio::awaitable<base::Result<void>> carry_machine_link(std::shared_ptr<PacketState> state,
                                                       mesh::MeshNode node, mesh::DeviceKey key,
                                                       crypto::EndpointId machine) {
  co_await run_machine_link(std::move(state), std::move(node), std::move(key), machine);
  co_return base::ok();
}

} // namespace

asio::awaitable<void> run_machine_link(std::shared_ptr<PacketState> state, mesh::MeshNode node,
                                       mesh::DeviceKey key, crypto::EndpointId machine) {
  const base::log::Logger logger = link_logger(machine);
  base::Clock& clock = *node.runtime.clock;
  auto connected = co_await proto::within_time_limit(
      clock, MACHINE_LINK_CONNECT_LIMIT, connect_machine(node, std::move(key), machine));
  // Two layers: the outer one is empty when the time limit ran out, the inner one holds the error
  // of connecting or of the proof.
  if (!connected || !*connected) {
    const std::string error =
        connected ? connected->error().chain_text() : std::string(MACHINE_DOES_NOT_ANSWER);
    logger.info(fmt::runtime(CANNOT_CONNECT_TO_MACHINE), error);
    state->mark_link_failed(machine);
    co_return;
  }
  transport::Connection connection = std::move(**connected);
  // Holds its own copy of the connection handle: the state sends through `carried`, while this
  // task goes on reading from `connection`.
  auto carried = std::make_shared<PacketConnection>(connection);
  // The state may no longer want the link by now. Closing with CLOSE_NO_RULE lets the other side
  // see a refusal and not a lost connection.
  if (!state->keep_link(machine, carried)) {
    connection.close(CLOSE_NO_RULE.code, CLOSE_NO_RULE.reason);
    co_return;
  }
  logger.info("{}", CONNECTED_TO_MACHINE);
  // Lives as long as the connection, because the two halves of a packet can arrive in different
  // reads.
  DatagramJoiner joiner;
  base::Result<std::vector<base::Bytes>> datagrams =
      co_await connection.read_datagrams(ip::DATAGRAMS_PER_READ);
  for (; datagrams; datagrams = co_await connection.read_datagrams(ip::DATAGRAMS_PER_READ)) {
    for (const base::Bytes& datagram : *datagrams) {
      if (std::optional<base::ByteView> packet = joiner.take(datagram)) {
        state->deliver_link_packet(machine, *packet);
      }
    }
  }
  const std::optional<transport::CloseReason> reason = connection.close_reason();
  // Only a close by the peer with this code is a refusal; the same code on a close from this side
  // is not.
  const bool refused = reason && reason->kind == transport::CloseReason::Kind::ByPeer &&
                       reason->code == CLOSE_NO_RULE.code;
  state->end_link(machine, carried, refused);
  logger.info(fmt::runtime(DISCONNECTED_FROM_MACHINE),
              reason ? reason->reason : datagrams.error().chain_text());
}

std::function<bool(std::shared_ptr<PacketState>, const crypto::EndpointId&)>
machine_link_starter(mesh::MeshNode node, mesh::DeviceKey key) {
  return [node = std::move(node), key = std::move(key)](std::shared_ptr<PacketState> state,
                                                        const crypto::EndpointId& machine) {
    // The link's steps change the packet state: the task runs on the state's executor.
    const boost::asio::any_io_executor owner = state->executor();
    base::spawn(owner, "link to another machine",
                carry_machine_link(std::move(state), node, key, machine),
                [](base::Result<void>) {});
    // Says that the task was started, not that the machine answered; a failure to connect arrives
    // later through mark_link_failed.
    return true;
  };
}

} // namespace quorvel::agent
