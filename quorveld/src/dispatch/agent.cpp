#include "quorvel/agent/dispatch/agent.h"

#include "quorvel/agent/admission/pq_admission.h"
#include "quorvel/agent/dispatch/request_stream.h"
#include "quorvel/agent/dispatch/terminal_streams.h"

#include "quorvel/mesh/agent_client/agent_connection.h"

#include "quorvel/proto/protocol_ids.h"

#include "quorvel/base/log.h"
#include "quorvel/base/runtime.h"
#include "quorvel/base/task_label.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include <atomic>
#include <memory>
#include <utility>

namespace quorvel::agent {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

base::log::Logger peer_logger(const crypto::EndpointId& peer) {
  return base::log::Logger("quorveld").with("peer", peer.to_string());
}

AgentStream wrap_stream(const transport::Connection& connection, transport::BiStream stream) {
  auto halves = std::move(stream).split();
  if (connection.protocol() == proto::AGENT_PACKED_PROTOCOL) {
    return AgentStream{mesh::PackedSend::packed(std::move(halves.first)),
                       mesh::PackedRecv::packed(std::move(halves.second))};
  }
  return AgentStream{mesh::PackedSend::plain(std::move(halves.first)),
                     mesh::PackedRecv::plain(std::move(halves.second))};
}

// A stream with the permit its task holds.
struct NextStream {
  base::Permit permit;
  transport::BiStream stream;
};

asio::awaitable<base::Result<NextStream>> next_stream(std::shared_ptr<base::Permits> permits,
                                                      transport::Connection connection) {
  base::Result<base::Permit> permit = co_await permits->take();
  if (!permit) {
    co_return std::move(permit.error());
  }
  base::Result<transport::BiStream> stream = co_await connection.accept_bi();
  if (!stream) {
    co_return std::move(stream.error());
  }
  co_return NextStream{std::move(*permit), std::move(*stream)};
}

asio::awaitable<base::Result<void>> run_stream_task(Agent agent, crypto::EndpointId peer,
                                                    base::Permit permit, AgentStream stream,
                                                    transport::WeakConnection connection) {
  base::Result<void> served = co_await serve_request_stream(
      std::move(agent), peer, std::move(stream), std::move(connection));
  if (!served && served.error().kind() != base::ErrorKind::Cancelled) {
    peer_logger(peer).warn(fmt::runtime(STREAM_FAILED), served.error().chain_text());
  }
  permit.give_back();
  co_return base::Result<void>{};
}

void start_once_per_agent(const Agent& agent, const asio::any_io_executor& executor) {
  if (agent.reaper->exchange(true)) {
    return;
  }
  start_session_reaper(agent.sessions, agent.audit, executor);
  spawn_revocation_watcher(agent.trust, agent.sessions, agent.audit, executor);
}

} // namespace

Agent make_agent(AgentSetup setup, asio::any_io_executor executor, base::Clock& clock) {
  Agent agent;
  agent.trust = new_trust(std::move(setup.local), clock);
  agent.sessions = std::make_shared<Sessions>(setup.detach_grace, clock);
  agent.audit = std::move(setup.audit);
  agent.connections = std::make_shared<Connections>();
  agent.rejections = std::make_shared<Rejections>();
  agent.large_requests = base::Permits::create(executor, LARGE_REQUEST_PERMITS);
  agent.admin_slots = base::Permits::create(std::move(executor), ADMIN_SLOTS);
  agent.state_dir = std::move(setup.state_dir);
  agent.other_logs = setup.other_logs;
  agent.reaper = std::make_shared<std::atomic<bool>>(false);
  agent.secret = std::move(setup.secret);
  agent.reporter = std::move(setup.reporter);
  agent.services = std::make_shared<const AgentServices>(std::move(setup.services));
  agent.clock = &clock;
  return agent;
}

void record_rejected_peer(const Agent& agent, const crypto::EndpointId& peer,
                          const asio::any_io_executor& executor) {
  record_rejected_peer(agent.rejections, agent.audit, *agent.clock, executor, peer);
}

asio::awaitable<bool> admit_with_pq_proof(const Agent& agent, transport::Connection connection) {
  if (!agent.secret) {
    co_return true;
  }
  const crypto::EndpointId peer = connection.remote_id();
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto admitting = admit_pq_peer(connection, *agent.secret, *agent.clock, "quorveld");
  const PqAdmission admission = co_await std::move(admitting);
  if (admission == PqAdmission::Refused) {
    record_rejected_peer(agent, peer, executor);
  }
  co_return admission == PqAdmission::Admitted;
}

asio::awaitable<std::optional<AgentConnectionSlot>>
admit_peer_with_any_right(const Agent& agent, transport::Connection connection) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  const crypto::EndpointId peer = connection.remote_id();
  if (agent.trust->peer_permissions(peer).bits == 0) {
    mesh::close_with(connection, proto::CLOSE_UNAUTHORIZED);
    record_rejected_peer(agent, peer, executor);
    co_return std::nullopt;
  }
  std::optional<AgentConnectionSlot> slot =
      take_agent_connection_slot(agent.connections, peer, close_when_given_up(connection));
  if (!slot) {
    mesh::close_with(connection, proto::CLOSE_TOO_MANY_CONNECTIONS);
    co_return std::nullopt;
  }
  auto admitting = admit_with_pq_proof(agent, connection);
  if (!co_await std::move(admitting)) {
    co_return std::nullopt;
  }
  co_return slot;
}

asio::awaitable<base::Result<void>> serve_agent_connection(Agent agent,
                                                           transport::Connection connection) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  const crypto::EndpointId peer = connection.remote_id();
  // Subscribed before the rights are read, so that no change in between is missed.
  std::shared_ptr<const TrustGenerationCell> generation = agent.trust->generation_cell();
  TrustGenerationCell::Seen seen = generation->current();

  auto admitting = admit_peer_with_any_right(agent, connection);
  std::optional<AgentConnectionSlot> slot = co_await std::move(admitting);
  if (!slot) {
    co_return base::Result<void>{};
  }
  // Idle while no request runs: the connection to give up first when the table is full.
  auto running = std::make_shared<std::atomic<std::size_t>>(0);
  slot->watch_idle([running] { return running->load() == 0; });
  if (agent.reporter) {
    (void)mesh::export_connection_half_id(*agent.reporter, connection,
                                          proto::MapDeviceKind{proto::MapDeviceKind::Device{peer}});
  }
  start_once_per_agent(agent, executor);
  peer_logger(peer)
      .with("permissions", agent.trust->peer_permissions(peer).bits)
      .info("{}", ACCEPTED_TRUSTED_PEER);

  std::shared_ptr<base::Permits> permits = base::Permits::create(executor, STREAMS_PER_CONNECTION);
  for (;;) {
    if (seen.value.closed || agent.trust->peer_permissions(peer).bits == 0) {
      peer_logger(peer).warn("{}", ACCESS_REVOKED_DISCONNECTING);
      mesh::close_with(connection, proto::CLOSE_UNAUTHORIZED);
      break;
    }
    auto stream = next_stream(permits, connection);
    auto changed = generation->changed_since(seen.version);
    auto first = co_await (std::move(stream) || std::move(changed));
    if (first.index() == 1) {
      base::Result<TrustGenerationCell::Seen> next = std::move(std::get<1>(first));
      if (!next) {
        co_return std::move(next.error());
      }
      seen = std::move(*next);
      continue;
    }
    base::Result<NextStream> arrived = std::move(std::get<0>(first));
    if (!arrived) {
      peer_logger(peer).info(fmt::runtime(CONNECTION_ENDED), arrived.error().chain_text());
      break;
    }
    AgentStream wrapped = wrap_stream(connection, std::move(arrived->stream));
    ++*running;
    base::spawn(base::labelled_executor(executor, std::string(READING_A_REQUEST)), "agent stream",
                run_stream_task(agent, peer, std::move(arrived->permit), std::move(wrapped),
                                transport::WeakConnection(connection)),
                [running](const base::Result<void>&) { --*running; });
  }
  co_return base::Result<void>{};
}

asio::awaitable<base::Result<void>> AgentHandler::accept(transport::Connection connection) {
  co_return co_await serve_agent_connection(agent_, std::move(connection));
}

} // namespace quorvel::agent
