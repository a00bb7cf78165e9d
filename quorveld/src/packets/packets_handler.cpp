/*
 * Admits one peer's packet connection and carries its datagrams into the shared packet state until
 * reading fails. Admission runs on the caller's executor and goes from rights to a connection
 * slot, then the proof, then whether there is anything to serve; a connection turned away still
 * makes accept succeed. The carrying part is spawned on the state's executor and awaited there.
 * When it ends, the connection is detached, the end is logged, and an audit record is written if
 * any packet use was noted.
 */
#include "quorvel/agent/packets/packets_handler.h"

#include "quorvel/agent/admission/connection_slots.h"

#include "quorvel/ip/pipes/datagram_halves.h"

#include "quorvel/base/log.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <string>
#include <utility>
#include <vector>

namespace quorvel::agent {
namespace {

namespace asio = boost::asio;

base::log::Logger packets_logger(const crypto::EndpointId& peer) {
  return base::log::Logger(std::string(PACKETS_TARGET)).with("peer", peer.to_string());
}

void close_with(transport::Connection& connection, const proto::CloseReason& reason) {
  connection.close(reason.code, reason.reason);
}

// Why the connection ended, as its end record and the log say it.
std::string end_reason(const transport::Connection& connection, const base::Error& error,
                       const Trust& trust, const crypto::EndpointId& peer) {
  const std::optional<transport::CloseReason> reason = connection.close_reason();
  if (reason && reason->kind == transport::CloseReason::Kind::ByPeer) {
    return "closed";
  }
  // A close from this side has two readings, told apart by the rights the peer holds now: still
  // present gives "closed", gone gives "revoked".
  if (reason && reason->kind == transport::CloseReason::Kind::Local) {
    return has_packet_rights(trust, peer) ? "closed" : "revoked";
  }
  return error.chain_text();
}

// A peer the rules know as a device of the network is not a stranger knocking.
bool is_known_device(const Trust& trust, const crypto::EndpointId& peer) {
  // One match is enough: the local trust, the machines snapshot, or any access at all.
  return trust.local().contains(peer) || trust.machines_snapshot().contains(peer) ||
         trust.peer_has_any_access(peer);
}

// On the state's executor, which owns the records' talks.
asio::awaitable<void> end_forwarded_records(std::shared_ptr<PacketState> state) {
  state->end_forwarded_records(PACKETS_SHUTDOWN_LIMIT);
  co_return;
}

} // namespace

Packets::Packets(Agent agent, std::shared_ptr<PacketState> state)
    : agent_(std::move(agent)), state_(std::move(state)) {}

asio::awaitable<base::Result<void>> Packets::accept(transport::Connection connection) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  const crypto::EndpointId peer = connection.remote_id();
  connection.set_datagram_queue(ip::PEER_LINK_DATAGRAM_QUEUE);
  const Trust& trust = *agent_.trust;
  // Rights come first, so a peer without them takes no slot. Only an unknown one is recorded as
  // rejected; a known device is just closed.
  if (!has_packet_rights(trust, peer)) {
    close_with(connection, CLOSE_NO_RULE);
    if (!is_known_device(trust, peer)) {
      record_rejected_peer(agent_, peer, executor);
    }
    co_return base::ok();
  }
  // The slot lives in this coroutine's frame, so it stays taken while the awaited carrying below
  // runs. It is taken before the proof, so connections still proving themselves count too.
  std::optional<AgentConnectionSlot> slot = take_agent_connection_slot(agent_.connections, peer);
  if (!slot) {
    close_with(connection, proto::CLOSE_TOO_MANY_CONNECTIONS);
    co_return base::ok();
  }
  if (!co_await admit_with_pq_proof(agent_, connection)) {
    co_return base::ok();
  }
  // Without a local packet sink the connection is still useful to a peer that may reach a subnet
  // or an exit through this device.
  const bool forwards = has_subnet_rights(trust, peer) || trust.peer_may_use_exit(peer);
  if (!state_->has_packet_sink() && !forwards) {
    close_with(connection, CLOSE_NO_NETWORK_SERVICE);
    co_return base::ok();
  }
  // From here the peer's packets meet the packet state: they are carried where it is owned.
  asio::awaitable<base::Result<void>> carrying = carry(std::move(connection));
  co_return co_await asio::co_spawn(state_->executor(), std::move(carrying), asio::use_awaitable);
}

asio::awaitable<base::Result<void>> Packets::carry(transport::Connection connection) {
  const crypto::EndpointId peer = connection.remote_id();
  const Trust& trust = *agent_.trust;
  // The state gets the shared PacketConnection, while this coroutine keeps reading from the
  // connection itself.
  auto carried = std::make_shared<PacketConnection>(connection);
  if (!state_->attach_peer_connection(peer, carried)) {
    close_with(connection, CLOSE_NO_NETWORK_SERVICE);
    co_return base::ok();
  }
  const base::log::Logger logger = packets_logger(peer);
  logger.info("{}", PEER_CONNECTED);
  ConnectionUse use;
  std::uint64_t received = 0;
  DatagramJoiner joiner;
  base::Result<std::vector<base::Bytes>> datagrams =
      co_await connection.read_datagrams(ip::DATAGRAMS_PER_READ);
  // The loop is left only on a failed read, which is why datagrams.error() can be read after it.
  for (; datagrams; datagrams = co_await connection.read_datagrams(ip::DATAGRAMS_PER_READ)) {
    for (base::Bytes& datagram : *datagrams) {
      // Bytes are counted per datagram, before joining. If a 700-byte datagram yields no packet
      // yet and the next, of 600 bytes, completes one, received grows by 1300 and one packet is
      // handled.
      received += datagram.size();
      if (std::optional<base::ByteView> packet = joiner.take(datagram)) {
        state_->handle_peer_packet(peer, ip::take_packet(datagram, *packet), use);
      }
    }
  }
  state_->detach_peer_connection(peer, carried);
  // Trust is asked at the end, not at the start, so rights lost during the connection show up in
  // the reason.
  const std::string reason = end_reason(connection, datagrams.error(), trust, peer);
  logger.with("reason", reason).info("{}", PEER_DISCONNECTED);
  // A connection that had neither an allowed nor a refused entry leaves only the log lines.
  if (!use.allowed.empty() || !use.refused.empty()) {
    append_audit_record(*agent_.audit, peer,
                        proto::AuditEvent{proto::AuditEvent::NetworkEnd{use.conversations, received,
                                                                        carried->sent(), reason}});
  }
  co_return base::ok();
}

asio::awaitable<void> Packets::shutdown() {
  // The helper takes its own shared pointer, which keeps the state alive until the spawned work
  // has finished.
  asio::awaitable<void> ending = end_forwarded_records(state_);
  co_await asio::co_spawn(state_->executor(), std::move(ending), asio::use_awaitable);
}

} // namespace quorvel::agent
