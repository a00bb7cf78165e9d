/*
 * Lets a peer reach one local TCP port over a connection, as long as the rules allow it. The first
 * stream asks for the port and is answered; each later stream opens with a byte that selects
 * either the SSH host keys or a TCP connection to that port. The accepting loop races new streams
 * against trust changes and checks the port again on every turn, so lost rights end the
 * connection. Each accepted stream runs as its own task, holding a permit for its peer and port
 * and a place among all forwarded streams. The tasks share counters with the loop, which writes
 * them to the audit log when it ends.
 */
#include "quorvel/agent/ports/port_forwarding.h"

#include "quorvel/agent/admission/connection_slots.h"
#include "quorvel/agent/audit/audit_log.h"
#include "quorvel/agent/forwarding/held_stream.h"
#include "quorvel/agent/forwarding/stream_forwarding.h"
#include "quorvel/agent/ports/ssh_host_keys.h"
#include "quorvel/agent/trust/trust.h"

#include "quorvel/mesh/agent_client/agent_connection.h"
#include "quorvel/mesh/agent_client/forward_connection.h"

#include "quorvel/transport/endpoint/stream.h"

#include "quorvel/proto/audit_record.h"
#include "quorvel/proto/forward_messages.h"
#include "quorvel/proto/frame.h"
#include "quorvel/proto/port_ranges.h"
#include "quorvel/proto/protocol_ids.h"

#include "quorvel/base/log.h"
#include "quorvel/base/notice.h"
#include "quorvel/base/runtime.h"
#include "quorvel/base/system_error.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::agent {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;
using tcp = asio::ip::tcp;

// Makes an asio operation return its error code in a tuple instead of throwing it.
constexpr auto AS_TUPLE = asio::as_tuple(asio::use_awaitable);

base::log::Logger ports_logger(const crypto::EndpointId& peer) {
  return base::log::Logger(std::string(PORTS_TARGET)).with("peer", peer.to_string());
}

// Why a connection whose next stream could not be accepted ended, for its `PortClose`.
std::string ending_reason(const transport::Connection& connection, const base::Error& failure) {
  const std::optional<transport::CloseReason> reason = connection.close_reason();
  if (!reason) {
    return failure.chain_text();
  }
  switch (reason->kind) {
  // Ordinary endings share one fixed text; errors and timeouts keep their own description.
  case transport::CloseReason::Kind::Local:
  case transport::CloseReason::Kind::ByPeer:
  case transport::CloseReason::Kind::EndpointClosed:
    return std::string(PORT_CLOSE_CLOSED);
  case transport::CloseReason::Kind::PeerError:
  case transport::CloseReason::Kind::LocalError:
  case transport::CloseReason::Kind::IdleTimeout:
  case transport::CloseReason::Kind::HandshakeTimeout:
    return reason->to_string();
  }
  return reason->to_string();
}

// The first stream: the port the peer asks for, audited and answered. None when refused.
asio::awaitable<base::Result<std::optional<std::uint16_t>>>
answer_port_request(transport::Connection connection, const Agent& agent, crypto::EndpointId peer) {
  // A failure to accept, read or answer is returned as an error, which the caller keeps apart from
  // the empty value that means the request was refused.
  base::Result<transport::BiStream> stream = co_await connection.accept_bi();
  if (!stream) {
    co_return std::move(stream.error());
  }
  auto [send, recv] = std::move(*stream).split();
  auto reading = proto::receive_typed_message<proto::PortQuestion>(recv, PORT_REQUEST_LIMIT);
  base::Result<proto::PortQuestion> question = co_await std::move(reading);
  if (!question) {
    co_return std::move(question.error());
  }
  const std::uint16_t port = question->port;
  // The ports are read from the trust at the moment of the question, not when the connection was
  // made.
  const bool allowed = proto::port_ranges_contain(agent.trust->peer_ports(peer), port);
  proto::Outcome outcome =
      allowed ? proto::Outcome{proto::Outcome::Ok{}}
              : proto::Outcome{proto::Outcome::Refused{std::string(NO_RULE_ALLOWS_IT)}};
  // Recorded before the answer is sent, so a request is in the audit log even if the peer never
  // receives the reply.
  append_audit_record(*agent.audit, peer,
                      proto::AuditEvent{proto::AuditEvent::PortOpen{port, std::move(outcome)}});
  ports_logger(peer).with("port", port).with("allowed", allowed).info("{}", PORT_REQUESTED);
  const proto::PortAnswer answer =
      allowed ? proto::PortAnswer{proto::PortAnswer::Open{}}
              : proto::PortAnswer{proto::PortAnswer::Refused{
                    fmt::format(fmt::runtime(mesh::PORT_NOT_ALLOWED_FORMAT), port)}};
  if (auto sent = co_await proto::send_typed_message(send, answer); !sent) {
    co_return std::move(sent.error());
  }
  if (auto finished = co_await send.finish(); !finished) {
    co_return std::move(finished.error());
  }
  if (!allowed) {
    // The connection ends after this; the peer must have the words first.
    (void)co_await send.acknowledged();
    co_return std::nullopt;
  }
  co_return port;
}

// What one data stream's task holds besides its stream.
struct PortStreamWork {
  std::uint16_t port = 0;
  std::shared_ptr<PortCounters> counters;
  fs::path ssh_folder;
  asio::any_io_executor blocking;
  transport::WeakConnection connection;
  base::Clock* clock = nullptr;
  // Held for as long as the task runs; it is given back when the work is destroyed with the
  // coroutine.
  base::Permit port_permit;
  // The stream's place among all forwarded streams, and the notice that takes it back.
  std::shared_ptr<PeerShares> streams;
  // Members are destroyed in reverse order, so the place goes before the shares it was taken from.
  PeerShares::Share stream_place;
  std::shared_ptr<base::Notice> given_up;
};

asio::awaitable<void> send_ssh_host_keys(transport::SendStream& send, const PortStreamWork& work) {
  // The closure copies the folder because the files are read on the blocking executor.
  auto reading = [folder = work.ssh_folder] {
    return read_ssh_host_keys(folder);
  };
  std::vector<std::string> keys = co_await base::run_blocking(work.blocking, std::move(reading));
  // A list over the frame limit does not encode and is not sent.
  if (auto sent = co_await proto::send_typed_message(send, keys); sent) {
    (void)co_await send.finish();
  }
}

asio::awaitable<base::Result<void>> serve_port_stream(transport::BiStream stream,
                                                      PortStreamWork work) {
  auto [send, recv] = std::move(stream).split();
  base::Clock& clock = *work.clock;
  // No byte within the wait leaves this empty. An empty optional equals neither opening value, so
  // such a stream falls through to the refusal as broken.
  const std::optional<std::uint8_t> opening =
      co_await read_opening_byte(recv, clock, OPENING_BYTE_WAIT);
  if (opening == SEND_SSH_HOST_KEYS) {
    co_await send_ssh_host_keys(send, work);
    co_return base::ok();
  }
  if (opening != OPEN_TCP_CONNECTION) {
    refuse_stream(send, recv, FORWARD_BROKEN_CODE);
    co_return base::ok();
  }
  // Index 1 means the time ran out and index 0 may still hold a failed connect. Both are told to
  // the peer as an unreachable port.
  auto connected = co_await (connect_local_port(work.port) || clock.wait_for(LOCAL_CONNECT_WAIT));
  if (connected.index() != 0 || !std::get<0>(connected)) {
    refuse_stream(send, recv, PORT_UNREACHABLE_CODE);
    co_return base::ok();
  }
  // Counted only once the local connection stands, so key requests and failed connects do not show
  // in the audit total.
  ++work.counters->connections;
  asio::generic::stream_protocol::socket socket(std::move(*std::get<0>(connected)));
  auto forwarding =
      forward_stream_both_ways(std::move(socket), std::move(send), std::move(recv), work.connection,
                               work.counters->received, work.counters->sent);
  // Taken back for a peer holding none: the forwarding stops and the stream is reset.
  (void)co_await (std::move(forwarding) || work.given_up->wait());
  co_return base::ok();
}

} // namespace

Ports::Ports(PortsSetup setup, asio::any_io_executor executor)
    : setup_(std::move(setup)), executor_(executor),
      streams_(std::make_shared<PeerShares>(FORWARDED_STREAMS, FORWARDED_STREAMS_PER_PEER)) {}

// Gives all connections of one peer to one port the same set of permits, so opening more
// connections does not raise the limit. The map holds weak pointers and the connections hold the
// shared ones, so a limit disappears with its last user; expired entries are swept on each call.
std::shared_ptr<base::Permits> Ports::port_stream_limit(const crypto::EndpointId& peer,
                                                        std::uint16_t port) {
  const std::lock_guard lock(mu_);
  std::erase_if(per_port_, [](const auto& entry) { return entry.second.expired(); });
  // A missing key is inserted here as an empty weak pointer, whose lock gives null, so a new limit
  // is made just as for an expired one.
  std::weak_ptr<base::Permits>& entry = per_port_[{peer, port}];
  if (std::shared_ptr<base::Permits> limit = entry.lock()) {
    return limit;
  }
  std::shared_ptr<base::Permits> limit = base::Permits::create(executor_, STREAMS_PER_PEER_PORT);
  entry = limit;
  return limit;
}

asio::awaitable<base::Result<void>> Ports::accept(transport::Connection connection) {
  // How the connection ended is logged and audited inside, so the caller gets success in any case.
  co_await serve_port_connection(std::move(connection));
  co_return base::ok();
}

asio::awaitable<void> Ports::serve_port_connection(transport::Connection connection) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  const Agent& agent = setup_.agent;
  const crypto::EndpointId peer = connection.remote_id();
  // Subscribed before the rights are read, so that no change in between is missed.
  std::shared_ptr<const TrustGenerationCell> generation = agent.trust->generation_cell();
  TrustGenerationCell::Seen seen = generation->current();
  if (!agent.trust->peer_has_any_access(peer)) {
    mesh::close_with(connection, proto::CLOSE_UNAUTHORIZED);
    record_rejected_peer(agent, peer, executor);
    co_return;
  }
  // The callback lets the slot table close this connection when it gives the slot to another.
  std::optional<AgentConnectionSlot> slot =
      take_agent_connection_slot(agent.connections, peer, close_when_given_up(connection));
  if (!slot) {
    mesh::close_with(connection, proto::CLOSE_TOO_MANY_CONNECTIONS);
    co_return;
  }
  if (!co_await admit_with_pq_proof(agent, connection)) {
    co_return;
  }
  base::Clock& clock = *agent.clock;
  auto answering = answer_port_request(connection, agent, peer);
  // One time limit covers the whole exchange: accepting the stream, reading the question, sending
  // the answer and, for a refusal, waiting for its acknowledgement.
  auto asked = co_await (std::move(answering) || clock.wait_for(PORT_REQUEST_WAIT));
  if (asked.index() == 1) {
    mesh::close_with(connection, proto::CLOSE_IDLE);
    co_return;
  }
  base::Result<std::optional<std::uint16_t>>& granted = std::get<0>(asked);
  if (!granted) {
    ports_logger(peer).info(fmt::runtime(PORT_REQUEST_FAILED), granted.error().chain_text());
    co_return;
  }
  if (!*granted) {
    // The peer closes once it has the refusal; a close of ours could overtake it.
    (void)co_await (connection.closed() || clock.wait_for(REFUSAL_CLOSE_GRACE));
    mesh::close_with(connection, proto::CLOSE_DONE);
    co_return;
  }
  // The outer level is the result and the inner one the optional; both were checked above.
  const std::uint16_t port = **granted;
  auto counters = std::make_shared<PortCounters>();
  // Idle while no stream is forwarded: the connection to give up first when the table is full.
  auto forwarded = std::make_shared<std::atomic<std::size_t>>(0);
  // The closure owns the count together with this loop and the stream tasks, so it can be asked at
  // any time.
  slot->watch_idle([forwarded] { return forwarded->load() == 0; });
  // Kept in this frame for the whole loop. Without a shared owner the map entry would expire, and
  // the next connection for this port would start with fresh permits.
  const std::shared_ptr<base::Permits> limit = port_stream_limit(peer, port);
  std::string reason;
  for (;;) {
    // Checked before every wait, so a change that leaves this port allowed costs one turn and one
    // that removes it ends the connection. A port range such as 8000-8100 cut to 8000-8050 ends a
    // connection for 8080 but not one for 8020.
    if (seen.value.closed || !proto::port_ranges_contain(agent.trust->peer_ports(peer), port)) {
      ports_logger(peer).with("port", port).warn("{}", PORT_NO_LONGER_ALLOWED);
      mesh::close_with(connection, proto::CLOSE_UNAUTHORIZED);
      reason = PORT_CLOSE_REVOKED;
      break;
    }
    auto changed = generation->changed_since(seen.version);
    auto stream = next_held_stream(limit, connection);
    // The losing wait is cancelled and both are built anew on the next turn.
    auto first = co_await (std::move(changed) || std::move(stream));
    if (first.index() == 0) {
      base::Result<TrustGenerationCell::Seen>& next = std::get<0>(first);
      // Without further news of changes the rights can no longer be followed, so this is treated
      // like a revocation.
      if (!next) {
        mesh::close_with(connection, proto::CLOSE_UNAUTHORIZED);
        reason = PORT_CLOSE_REVOKED;
        break;
      }
      seen = std::move(*next);
      continue;
    }
    base::Result<HeldStream>& arrived = std::get<1>(first);
    if (!arrived) {
      reason = ending_reason(connection, arrived.error());
      break;
    }
    auto given_up = std::make_shared<base::Notice>(executor);
    // The peer's place may be taken back later; the callback then gives the notice, which the
    // stream's task waits on.
    auto place = streams_->take(peer, [given_up] { given_up->give(); });
    // Only this stream is refused and the connection goes on. Its permit is released when the
    // turn's result is destroyed.
    if (!place) {
      auto [send, recv] = std::move(arrived->stream).split();
      refuse_stream(send, recv, FORWARD_BROKEN_CODE);
      continue;
    }
    PortStreamWork work{port,
                        counters,
                        setup_.ssh_folder,
                        setup_.blocking,
                        transport::WeakConnection(connection),
                        &clock,
                        std::move(arrived->permit),
                        streams_,
                        std::move(*place),
                        std::move(given_up)};
    // Raised before the task is spawned, so the idle check cannot see 0 for a stream already
    // accepted. The completion handler lowers it however the stream ended.
    ++*forwarded;
    base::spawn(executor, "forwarded port stream",
                serve_port_stream(std::move(arrived->stream), std::move(work)),
                [forwarded](const base::Result<void>&) { --*forwarded; });
  }
  append_audit_record(*agent.audit, peer,
                      proto::AuditEvent{proto::AuditEvent::PortClose{
                          port, counters->connections.load(), counters->received.load(),
                          counters->sent.load(), std::move(reason)}});
}

asio::awaitable<base::Result<tcp::socket>> connect_local_port(std::uint16_t port) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  base::Error last("no loopback address answered");
  // IPv4 is tried first, then IPv6, each with a new socket. A service listening only on ::1 port
  // 8080 refuses the first try and answers the second; if both fail, the caller gets the error of
  // the IPv6 try.
  for (const asio::ip::address& address : {asio::ip::address(asio::ip::address_v4::loopback()),
                                           asio::ip::address(asio::ip::address_v6::loopback())}) {
    tcp::socket socket(executor);
    auto [error] = co_await socket.async_connect(tcp::endpoint(address, port), AS_TUPLE);
    if (!error) {
      co_return std::move(socket);
    }
    last = base::error_from_code(error);
  }
  co_return last;
}

} // namespace quorvel::agent
