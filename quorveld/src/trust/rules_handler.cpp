/*
 * Accepts connections over which another device compares the signed rules with this one.
 * Rules::accept takes a connection slot and a mark for the peer, puts the peer through admission
 * and then runs the exchange, holding slot and mark until the coroutine ends. What goes wrong with
 * one peer ends in a close or a log line here, and the caller gets success.
 */
#include "quorvel/agent/trust/rules_handler.h"

#include "quorvel/agent/admission/pq_admission.h"

#include "quorvel/mesh/rules/client/rules_sync_task.h"

#include "quorvel/proto/protocol_ids.h"

#include "quorvel/base/log.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <fmt/format.h>

#include <utility>

namespace quorvel::agent {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

ComparingPeers::Mark::~Mark() {
  if (peers_) {
    peers_->end_comparing(peer_);
  }
}

std::optional<ComparingPeers::Mark>
ComparingPeers::begin_comparing(const crypto::EndpointId& peer) {
  {
    const std::lock_guard lock(mutex_);
    // A peer already in the set has a connection running, so a second one gets no mark.
    if (!peers_.insert(peer).second) {
      return std::nullopt;
    }
  }
  return Mark(shared_from_this(), peer);
}

void ComparingPeers::end_comparing(const crypto::EndpointId& peer) {
  const std::lock_guard lock(mutex_);
  peers_.erase(peer);
}

Rules::Rules(RulesSetup setup, const asio::any_io_executor& executor)
    : keeper_(std::move(setup.keeper)),
      members_(base::Permits::create(executor, MEMBER_CONNECTIONS)),
      strangers_(base::Permits::create(executor, STRANGER_CONNECTIONS)),
      comparing_(ComparingPeers::create()), secret_(std::move(setup.secret)),
      memory_(std::move(setup.memory)), clock_(setup.clock) {}

asio::awaitable<base::Result<void>> Rules::accept(transport::Connection connection) {
  const crypto::EndpointId peer = connection.remote_id();
  const bool member = mesh::is_network_member_device(*keeper_, peer);
  // Members and strangers draw on separate pools, so many strangers cannot use up the members'
  // slots.
  std::optional<base::Permit> permit = (member ? members_ : strangers_)->try_take();
  std::optional<ComparingPeers::Mark> mark = comparing_->begin_comparing(peer);
  if (!permit || !mark) {
    connection.close(proto::CLOSE_TOO_MANY_CONNECTIONS.code,
                     proto::CLOSE_TOO_MANY_CONNECTIONS.reason);
    co_return base::ok();
  }
  auto admitting = admit_pq_peer(connection, secret_, *clock_, RULES_LOG_TARGET);
  if (co_await std::move(admitting) != PqAdmission::Admitted) {
    co_return base::ok();
  }
  auto exchanging = serve_rules_exchange(keeper_, connection, memory_, *clock_);
  auto limit = clock_->wait_for(RULES_EXCHANGE_TIME);
  auto first = co_await (std::move(exchanging) || std::move(limit));
  // Index 1 is the timer. It bounds a member's exchange too, which serve_rules_exchange leaves
  // without a time limit.
  if (first.index() == 1) {
    connection.close(proto::CLOSE_IDLE.code, proto::CLOSE_IDLE.reason);
  } else if (const base::Result<void>& exchanged = std::get<0>(first); !exchanged) {
    base::log::Logger(std::string(RULES_LOG_TARGET))
        .with("peer", peer.to_string())
        .info(fmt::runtime(COMPARING_RULES_FAILED), exchanged.error().chain_text());
  }
  co_return base::ok();
}

} // namespace quorvel::agent
