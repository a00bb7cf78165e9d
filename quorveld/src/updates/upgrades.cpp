#include "quorvel/agent/updates/upgrades.h"

#include "quorvel/agent/admission/pq_admission.h"
#include "quorvel/agent/command_line/command_line.h"
#include "quorvel/agent/trust/trust.h"
#include "quorvel/agent/updates/offered_update.h"
#include "quorvel/base/permits.h"

#include "quorvel/mesh/agent_client/agent_connection.h"
#include "quorvel/mesh/rules/member_devices.h"

#include "quorvel/transport/endpoint/stream.h"

#include "quorvel/proto/frame.h"
#include "quorvel/proto/protocol_ids.h"
#include "quorvel/proto/upgrade_messages.h"

#include "quorvel/base/log.h"
#include "quorvel/base/runtime.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include <utility>

namespace quorvel::agent {
namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

constexpr std::string_view UPGRADE_LOG_TARGET = "quorvel_mesh::upgrade";

base::log::Logger question_logger(const crypto::EndpointId& peer) {
  return base::log::Logger(std::string(UPGRADE_LOG_TARGET)).with("peer", peer.to_string());
}

// The update attempt that a peer asked for; owns its share of the host.
asio::awaitable<base::Result<void>> run_agent_update(std::shared_ptr<const UpgradesHost> host,
                                                     crypto::EndpointId peer) {
  std::unique_ptr<Updater> updater =
      network_updater(host->node, host->control, host->settings, host->status);
  UpdateRecords records{host->status, host->agent.audit, peer, host->node.runtime.blocking};
  auto running = run_offered_update(*updater, std::move(records), *host->agent.clock);
  co_await std::move(running);
  co_return base::ok();
}

// The question and its answer, once the peer holds a place.
asio::awaitable<base::Result<void>> answer_question(std::shared_ptr<const UpgradesHost> host,
                                                    transport::Connection connection) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  const crypto::EndpointId peer = connection.remote_id();
  const Agent& agent = host->agent;
  if (!peer_may_ask_about_updates(*host, peer, agent.clock->unix_time_ms())) {
    record_rejected_peer(agent, peer, executor);
    mesh::close_with(connection, proto::CLOSE_UNAUTHORIZED);
    co_return base::ok();
  }
  if (agent.secret) {
    auto admitting = admit_pq_peer(connection, *agent.secret, *agent.clock, UPGRADE_LOG_TARGET);
    if (co_await std::move(admitting) != PqAdmission::Admitted) {
      co_return base::ok();
    }
  }
  base::Result<transport::BiStream> stream = co_await connection.accept_bi();
  if (!stream) {
    co_return std::move(stream.error());
  }
  auto halves = std::move(*stream).split();
  auto reading = proto::receive_typed_message<proto::UpgradeRequest>(halves.second,
                                                                     proto::UPGRADE_FRAME_LIMIT);
  base::Result<proto::UpgradeRequest> question = co_await std::move(reading);
  if (!question) {
    co_return std::move(question.error());
  }
  if (std::holds_alternative<proto::UpgradeRequest::Update>(question->value) &&
      begin_update_if_idle(*host->status)) {
    handle_update_request(host, peer);
  }
  // Read after a start, so that the asking peer already sees Looking.
  const proto::UpgradeReply answer{proto::UpgradeReply::State{
      std::string(AGENT_VERSION), host->settings.build, get_agent_update_status(*host->status)}};
  if (auto sent = co_await proto::send_typed_message(halves.first, answer); !sent) {
    co_return std::move(sent.error());
  }
  if (auto finished = co_await halves.first.finish(); !finished) {
    co_return std::move(finished.error());
  }
  (void)co_await halves.first.acknowledged();
  co_return base::ok();
}

} // namespace

Upgrades::Upgrades(std::shared_ptr<const UpgradesHost> host)
    : host_(std::move(host)),
      places_(base::Permits::create(host_->node.runtime.executor, UPGRADE_PLACES)) {}

asio::awaitable<base::Result<void>> Upgrades::accept(transport::Connection connection) {
  const crypto::EndpointId peer = connection.remote_id();
  std::optional<base::Permit> place = places_->try_take();
  if (!place) {
    mesh::close_with(connection, proto::CLOSE_TOO_MANY_CONNECTIONS);
    co_return base::ok();
  }
  base::Clock& clock = *host_->agent.clock;
  const base::Clock::time_point deadline = clock.now() + UPGRADE_HANDLING_LIMIT;
  auto answering = answer_question(host_, connection);
  auto limit = clock.wait_until(deadline);
  auto ended = co_await (std::move(answering) || std::move(limit));
  if (ended.index() == 1) {
    mesh::close_with(connection, proto::CLOSE_IDLE);
    co_return base::ok();
  }
  if (const base::Result<void>& answered = std::get<0>(ended); !answered) {
    question_logger(peer).info(fmt::runtime(UPGRADE_QUESTION_FAILED),
                               answered.error().chain_text());
    co_return base::ok();
  }
  // The asking peer closes the connection once it has read the answer; a close of ours could
  // overtake the answer in the peer's buffers.
  auto peer_closed = connection.closed();
  auto waited = clock.wait_until(deadline);
  if ((co_await (std::move(peer_closed) || std::move(waited))).index() == 1) {
    mesh::close_with(connection, proto::CLOSE_DONE);
  }
  co_return base::ok();
}

bool peer_may_ask_about_updates(const UpgradesHost& host, const crypto::EndpointId& peer,
                                std::uint64_t now_ms) {
  const Trust& trust = *host.agent.trust;
  if (trust.is_removed()) {
    return false;
  }
  if (host.keeper) {
    if (std::shared_ptr<const mesh::Known> known = host.keeper->known()) {
      return mesh::peer_is_current_admin_device(*known, peer, now_ms);
    }
    if (host.keeper->state()->holds_anything()) {
      return false;
    }
  }
  return trust.peer_permissions(peer).bits != 0;
}

void handle_update_request(const std::shared_ptr<const UpgradesHost>& host,
                           const crypto::EndpointId& peer) {
  base::log::Logger("quorveld::upgrade").with("peer", peer.to_string()).info("{}", ASKED_TO_UPDATE);
  base::spawn(host->node.runtime.executor, "updating this machine", run_agent_update(host, peer),
              [](const base::Result<void>&) {});
}

std::shared_ptr<Upgrades> build_upgrades_handler(UpgradesHost host) {
  host.status = std::make_shared<SharedUpdateStatus>();
  start_update_status(host.settings, *host.status);
  return std::make_shared<Upgrades>(std::make_shared<const UpgradesHost>(std::move(host)));
}

} // namespace quorvel::agent
