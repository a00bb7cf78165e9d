/*
 * Lets peers reach hosts behind this machine. A connection's first stream carries one question: a
 * lookup is answered and the connection then ends, while an allowed connect keeps it open for data
 * streams. serve_behind_connection checks rights, slot and proof, has answer_behind_question
 * reply, then takes streams in a loop that also follows trust changes. Each stream gets its own
 * serve_behind_stream task, which resolves the host anew, connects and forwards. The tasks carry
 * the permits and places that the loop took, and report their end through a shared counter.
 */
#include "quorvel/agent/behind/hosts_behind.h"

#include "quorvel/agent/admission/connection_slots.h"
#include "quorvel/agent/forwarding/held_stream.h"
#include "quorvel/agent/forwarding/stream_forwarding.h"
#include "quorvel/agent/trust/trust.h"

#include "quorvel/mesh/agent_client/agent_connection.h"

#include "quorvel/transport/endpoint/stream.h"

#include "quorvel/proto/audit_record.h"
#include "quorvel/proto/dns_names.h"
#include "quorvel/proto/forward_messages.h"
#include "quorvel/proto/frame.h"
#include "quorvel/proto/protocol_ids.h"

#include "quorvel/base/log.h"
#include "quorvel/base/notice.h"
#include "quorvel/base/runtime.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvel::agent {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using proto::BehindAnswer;
using proto::BehindRequest;
using tcp = asio::ip::tcp;

// With this token a failed connect comes back as an error code in a tuple instead of an exception,
// so connect_first can go on to the next address.
constexpr auto AS_TUPLE = asio::as_tuple(asio::use_awaitable);
// How long a finished question is left for the peer to close.
constexpr std::chrono::seconds ANSWERED_CLOSE_GRACE{5};

base::log::Logger behind_logger(const crypto::EndpointId& peer) {
  return base::log::Logger(std::string(BEHIND_TARGET)).with("peer", peer.to_string());
}

// A peer that may come in: one with a grant behind the machine, or one that may use its
// approved subnets.
bool may_ask_behind(const Trust& trust, const crypto::EndpointId& peer) {
  // Wider than the test in the stream loop: approved subnets alone are enough to ask a question,
  // but data streams need a grant that names a network or host.
  return trust.behind_for_peer(peer) != nullptr || !trust.approved_subnets_for_peer(peer).empty();
}

// Holds the host and not its addresses, because each data stream resolves it again. The port is
// not zero; answer_behind_question refuses that first.
struct Granted {
  std::string host;
  std::uint16_t port = 0;
};

// The order is send, finish, then wait for the acknowledgement. Errors of the first two are
// returned; a failed wait is ignored, as nothing more can be done for the answer.
asio::awaitable<base::Result<void>> send_behind_answer(transport::SendStream& send,
                                                       BehindAnswer answer) {
  if (auto sent = co_await proto::send_typed_message(send, answer); !sent) {
    co_return std::move(sent.error());
  }
  if (auto finished = co_await send.finish(); !finished) {
    co_return std::move(finished.error());
  }
  // The connection may end soon after; the peer must have the answer first.
  (void)co_await send.acknowledged();
  co_return base::ok();
}

BehindAnswer refusal(std::string text) {
  return BehindAnswer{BehindAnswer::Refused{std::move(text)}};
}

// The first stream: one question, answered. A granted connection when it asked for one and may.
asio::awaitable<base::Result<std::optional<Granted>>>
answer_behind_question(transport::Connection connection, const HostResolution& resolution,
                       crypto::EndpointId peer) {
  // The result has three meanings for the caller: an error means the question could not be read or
  // answered, nullopt that it was answered and no data streams follow, and a Granted that the
  // connection stays open.
  base::Result<transport::BiStream> stream = co_await connection.accept_bi();
  if (!stream) {
    co_return std::move(stream.error());
  }
  auto [send, recv] = std::move(*stream).split();
  auto reading = proto::receive_typed_message<BehindRequest>(recv, BEHIND_REQUEST_LIMIT);
  base::Result<BehindRequest> request = co_await std::move(reading);
  if (!request) {
    co_return std::move(request.error());
  }
  const auto* connect = std::get_if<BehindRequest::Connect>(&request->value);
  // Whatever is not a Connect is taken for a Lookup; a further request type would make std::get
  // throw here until it gets a branch.
  const std::string& typed =
      connect ? connect->host : std::get<BehindRequest::Lookup>(request->value).name;
  base::Result<std::string> host = proto::parse_host_behind(typed);
  if (!host) {
    if (auto sent = co_await send_behind_answer(send, refusal(host.error().chain_text())); !sent) {
      co_return std::move(sent.error());
    }
    co_return std::nullopt;
  }
  if (!connect) {
    // An empty BehindUse asks whether any port may be reached, so approved subnets count here too.
    auto resolving = resolve_behind_host(resolution, *host, peer, BehindUse{});
    base::Result<std::vector<base::IpAddress>> found = co_await std::move(resolving);
    BehindAnswer answer = found ? BehindAnswer{BehindAnswer::Addresses{std::move(*found)}}
                                : refusal(found.error().chain_text());
    if (auto sent = co_await send_behind_answer(send, std::move(answer)); !sent) {
      co_return std::move(sent.error());
    }
    co_return std::nullopt;
  }
  const std::uint16_t port = connect->port;
  if (port == 0) {
    if (auto sent = co_await send_behind_answer(send, refusal(std::string(PORT_ZERO))); !sent) {
      co_return std::move(sent.error());
    }
    co_return std::nullopt;
  }
  auto resolving = resolve_behind_host(resolution, *host, peer, BehindUse{port});
  base::Result<std::vector<base::IpAddress>> found = co_await std::move(resolving);
  if (!found) {
    // The audit record needs a destination address. A literal supplies its own; for a name that
    // was refused none is known, so a default address stands there and the name appears in the
    // reason.
    base::Result<base::IpAddress> literal = base::IpAddress::parse(*host);
    const base::SocketAddress destination{literal ? *literal : base::IpAddress(), port};
    note_behind_use(
        resolution, peer, *host, destination,
        proto::Outcome{proto::Outcome::Refused{fmt::format(fmt::runtime(BEHIND_NO_RULE), *host)}});
    if (auto sent = co_await send_behind_answer(send, refusal(found.error().chain_text())); !sent) {
      co_return std::move(sent.error());
    }
    co_return std::nullopt;
  }
  // Open says only that the rules allow the connection. Nothing has been dialled yet, and the
  // addresses found are dropped.
  if (auto sent = co_await send_behind_answer(send, BehindAnswer{BehindAnswer::Open{}}); !sent) {
    co_return std::move(sent.error());
  }
  co_return Granted{std::move(*host), port};
}

// What one data stream's task holds besides its stream.
struct BehindStreamWork {
  crypto::EndpointId peer;
  Granted granted;
  std::shared_ptr<const HostResolution> resolution;
  transport::WeakConnection connection;
  // Held as long as the task runs, so the connection's stream limit counts streams being served
  // and not just accepted.
  base::Permit connection_permit;
  // The stream's place among all streams behind this machine, and the notice that takes it
  // back.
  std::shared_ptr<PeerShares> streams;
  // Declared after streams, so it is destroyed first, while the table it came from is still held.
  PeerShares::Share stream_place;
  std::shared_ptr<base::Notice> given_up;
};

asio::ip::address to_asio(const base::IpAddress& address) {
  if (const base::Ipv4Address* v4 = address.v4()) {
    return asio::ip::address_v4(v4->octets);
  }
  return asio::ip::address_v6(address.v6()->octets);
}

// Mapped addresses are folded to IPv4, so a socket's local address has the same form as the
// dialled one when the two are compared.
base::IpAddress from_asio(const asio::ip::address& address) {
  if (address.is_v4()) {
    return base::IpAddress(base::Ipv4Address{address.to_v4().to_bytes()});
  }
  return base::IpAddress(base::Ipv6Address{address.to_v6().to_bytes()}).unmapped();
}

// The first address that takes a TCP connection within its 10 s, with the socket.
asio::awaitable<std::optional<std::pair<base::IpAddress, tcp::socket>>>
connect_first(const std::vector<base::IpAddress>& addresses, std::uint16_t port,
              base::Clock& clock) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  // Addresses are tried one after another, so waits add up: three that stay silent take 30 s. A
  // socket that failed or timed out closes when its round ends.
  for (const base::IpAddress& address : addresses) {
    tcp::socket socket(executor);
    auto connecting = socket.async_connect(tcp::endpoint(to_asio(address), port), AS_TUPLE);
    auto first = co_await (std::move(connecting) || clock.wait_for(BEHIND_CONNECT_WAIT));
    // Index 0 means the connect finished before the limit; the inner value is its error code,
    // which is false on success.
    if (first.index() == 0 && !std::get<0>(std::get<0>(first))) {
      co_return std::make_pair(address, std::move(socket));
    }
  }
  co_return std::nullopt;
}

asio::awaitable<base::Result<void>> serve_behind_stream(transport::BiStream stream,
                                                        BehindStreamWork work) {
  auto [send, recv] = std::move(stream).split();
  // Refers into work, which lives in this coroutine's frame until the stream is done.
  const HostResolution& resolution = *work.resolution;
  base::Clock& clock = *resolution.clock;
  const std::optional<std::uint8_t> opening =
      co_await read_opening_byte(recv, clock, BEHIND_OPENING_WAIT);
  // An empty optional is unequal to any byte, so a missing opening byte is refused just like a
  // wrong one.
  if (opening != BEHIND_OPEN_TCP) {
    refuse_stream(send, recv, FORWARD_BROKEN_CODE);
    co_return base::ok();
  }
  const std::uint16_t port = work.granted.port;
  // Resolved and checked again for each stream, since rights and addresses may have changed after
  // the question was answered. A fresh kept answer spares the system lookup.
  auto resolving = resolve_behind_host(resolution, work.granted.host, work.peer, BehindUse{port});
  base::Result<std::vector<base::IpAddress>> addresses = co_await std::move(resolving);
  if (!addresses) {
    refuse_stream(send, recv, FORWARD_BROKEN_CODE);
    co_return base::ok();
  }
  auto connected = co_await connect_first(*addresses, port, clock);
  // Has its own code, so the peer can tell an unreachable port from a refusal.
  if (!connected) {
    refuse_stream(send, recv, PORT_UNREACHABLE_CODE);
    co_return base::ok();
  }
  auto& [dialled, socket] = *connected;
  const base::SocketAddress destination{dialled, port};
  boost::system::error_code error;
  const tcp::endpoint local = socket.local_endpoint(error);
  if (error) {
    socket.close(error);
    refuse_stream(send, recv, FORWARD_BROKEN_CODE);
    co_return base::ok();
  }
  // Possible only after connecting, when the system has chosen the local address. It comes before
  // forwarding, so none of the peer's data has reached the socket yet.
  if (is_this_machine_address(*resolution.forwarder, from_asio(local.address()), dialled)) {
    note_behind_use(resolution, work.peer, work.granted.host, destination,
                    proto::Outcome{proto::Outcome::Refused{std::string(STAYS_ON_THIS_MACHINE)}});
    socket.close(error);
    refuse_stream(send, recv, FORWARD_BROKEN_CODE);
    co_return base::ok();
  }
  // Recorded before forwarding starts, so a long stream shows in the log from its beginning.
  note_behind_use(resolution, work.peer, work.granted.host, destination,
                  proto::Outcome{proto::Outcome::Ok{
                      fmt::format(fmt::runtime(BEHIND_AS_HOST), work.granted.host)}});
  auto forwarding = forward_subnet_stream(
      std::move(send), std::move(recv), asio::generic::stream_protocol::socket(std::move(socket)),
      work.connection, resolution.trust, work.peer, destination, false);
  // Taken back for a peer holding none: the forwarding stops and the stream is reset.
  (void)co_await (std::move(forwarding) || work.given_up->wait());
  co_return base::ok();
}

// Separates endings that one side chose from failures and timeouts; the stream loop logs only when
// this is false. A connection with no close reason yet also gives false.
bool ended_by_either_side(const transport::Connection& connection) {
  const std::optional<transport::CloseReason> reason = connection.close_reason();
  if (!reason) {
    return false;
  }
  switch (reason->kind) {
  case transport::CloseReason::Kind::Local:
  case transport::CloseReason::Kind::ByPeer:
  case transport::CloseReason::Kind::EndpointClosed:
    return true;
  case transport::CloseReason::Kind::PeerError:
  case transport::CloseReason::Kind::LocalError:
  case transport::CloseReason::Kind::IdleTimeout:
  case transport::CloseReason::Kind::HandshakeTimeout:
    return false;
  }
  return false;
}

} // namespace

// setup.agent is not moved from, because the later initialisers still read trust, audit and clock
// out of it. The one HostResolution serves all connections, so they share its lookup permits.
Hosts::Hosts(HostsSetup setup, asio::any_io_executor executor)
    : agent_(setup.agent),
      resolution_(std::make_shared<const HostResolution>(
          HostResolution{setup.agent.trust, std::move(setup.forwarder), setup.agent.audit,
                         std::move(setup.resolver), std::move(setup.blocking), setup.agent.clock,
                         base::Permits::create(executor, SYSTEM_LOOKUPS)})),
      streams_(std::make_shared<PeerShares>(BEHIND_STREAMS, BEHIND_STREAMS_PER_PEER)) {}

asio::awaitable<base::Result<void>> Hosts::accept(transport::Connection connection) {
  co_await serve_behind_connection(std::move(connection));
  // A connection that was turned away is also a success here; serve_behind_connection has already
  // closed or logged it where needed.
  co_return base::ok();
}

asio::awaitable<void> Hosts::serve_behind_connection(transport::Connection connection) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  const crypto::EndpointId peer = connection.remote_id();
  const Trust& trust = *agent_.trust;
  // Subscribed before the rights are read, so that no change in between is missed.
  const std::shared_ptr<const TrustGenerationCell> generation = trust.generation_cell();
  TrustGenerationCell::Seen seen = generation->current();
  if (!may_ask_behind(trust, peer)) {
    mesh::close_with(connection, proto::CLOSE_UNAUTHORIZED);
    record_rejected_peer(agent_, peer, executor);
    co_return;
  }
  // The slot lives in this frame and is held until the connection's service ends. It is taken
  // after the rights check, so peers without rights use up no place.
  std::optional<AgentConnectionSlot> slot =
      take_agent_connection_slot(agent_.connections, peer, close_when_given_up(connection));
  if (!slot) {
    mesh::close_with(connection, proto::CLOSE_TOO_MANY_CONNECTIONS);
    co_return;
  }
  if (!co_await admit_with_pq_proof(agent_, connection)) {
    co_return;
  }
  base::Clock& clock = *agent_.clock;
  auto answering = answer_behind_question(connection, *resolution_, peer);
  auto asked = co_await (std::move(answering) || clock.wait_for(BEHIND_REQUEST_WAIT));
  if (asked.index() == 1) {
    mesh::close_with(connection, proto::CLOSE_IDLE);
    co_return;
  }
  base::Result<std::optional<Granted>>& granted = std::get<0>(asked);
  if (!granted) {
    behind_logger(peer).info(fmt::runtime(BEHIND_QUESTION_FAILED), granted.error().chain_text());
    co_return;
  }
  if (!*granted) {
    // The peer closes once it has the answer; a close of ours could overtake it.
    (void)co_await (connection.closed() || clock.wait_for(ANSWERED_CLOSE_GRACE));
    mesh::close_with(connection, proto::CLOSE_DONE);
    co_return;
  }
  // One permit per data stream of this connection. It arrives with the stream and moves on into
  // the task.
  const auto limit = base::Permits::create(executor, BEHIND_STREAMS_PER_CONNECTION);
  // Idle while no stream is forwarded: the connection to give up first when the table is full.
  auto forwarded = std::make_shared<std::atomic<std::size_t>>(0);
  slot->watch_idle([forwarded] { return forwarded->load() == 0; });
  for (;;) {
    if (seen.value.closed) {
      co_return;
    }
    // Read afresh on each round, so a grant taken away closes the connection even if no stream
    // arrives.
    const std::shared_ptr<const BehindGrant> grant = trust.behind_for_peer(peer);
    if (grant == nullptr || (grant->networks.empty() && grant->hosts.empty())) {
      mesh::close_with(connection, proto::CLOSE_UNAUTHORIZED);
      co_return;
    }
    // The wait starts from the version last seen. A change that comes while a stream wins the race
    // is therefore still reported on the next round.
    auto changed = generation->changed_since(seen.version);
    auto stream = next_held_stream(limit, connection);
    auto first = co_await (std::move(changed) || std::move(stream));
    if (first.index() == 0) {
      base::Result<TrustGenerationCell::Seen>& next = std::get<0>(first);
      if (!next) {
        co_return;
      }
      seen = std::move(*next);
      continue;
    }
    base::Result<HeldStream>& arrived = std::get<1>(first);
    if (!arrived) {
      if (!ended_by_either_side(connection)) {
        behind_logger(peer).info(fmt::runtime(BEHIND_CONNECTION_ENDED),
                                 arrived.error().chain_text());
      }
      co_return;
    }
    auto given_up = std::make_shared<base::Notice>(executor);
    // The callback and the task share the notice: when the table takes the place back, the
    // callback gives it and the task's wait ends the forwarding.
    auto place = streams_->take(peer, [given_up] { given_up->give(); });
    if (!place) {
      auto [send, recv] = std::move(arrived->stream).split();
      refuse_stream(send, recv, FORWARD_BROKEN_CODE);
      // Only this stream is refused; the connection goes on and the stream's permit is released
      // with the round.
      continue;
    }
    BehindStreamWork work{peer,
                          **granted,
                          resolution_,
                          transport::WeakConnection(connection),
                          std::move(arrived->permit),
                          streams_,
                          std::move(*place),
                          std::move(given_up)};
    // Raised before the task is spawned, so the decrement at its end cannot come first and wrap
    // the unsigned count below zero.
    ++*forwarded;
    base::spawn(executor, "stream to a host behind this machine",
                serve_behind_stream(std::move(arrived->stream), std::move(work)),
                [forwarded](const base::Result<void>&) { --*forwarded; });
  }
}

} // namespace quorvel::agent
