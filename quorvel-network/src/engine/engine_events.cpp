// The ends of the engine's tasks, and the link states they change.
#include "quorvel/network/engine/engine.h"

#include "quorvel/base/overloaded.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace quorvel::network {
namespace {

using namespace boost::asio::experimental::awaitable_operators;

// Runs `task` under `engine.tasks` and turns its result into an inbox event, so that the peer
// entries are changed by whoever takes the inbox and not by the task itself.
void spawn_engine_task(Engine& engine, std::string name,
                       boost::asio::awaitable<base::Result<EngineEvent>> task) {
  engine.tasks->spawn(std::move(name), std::move(task),
                      [inbox = engine.inbox](base::Result<EngineEvent> event) {
                        // A task that failed or was stopped yields no event.
                        if (event) {
                          inbox->push(std::move(*event));
                        }
                      });
}

// Races the connect against CONNECT_LIMIT; index 1 means that the clock won. Both kinds of failure
// come back as a CannotConnect event and not as an error, because spawn_engine_task drops errors
// and the peer would then stay in LinkConnecting with its packets queued.
boost::asio::awaitable<base::Result<EngineEvent>>
run_peer_connect(std::shared_ptr<PeerConnector> connector, crypto::EndpointId peer,
                 base::Clock& clock) {
  auto raced = co_await (connector->connect(peer) || clock.wait_for(CONNECT_LIMIT));
  if (raced.index() == 1) {
    co_return EngineEvent{
        EngineEvent::CannotConnect{base::Error(std::string(CONNECT_NO_ANSWER)), peer}};
  }
  base::Result<std::shared_ptr<PeerConnection>> connected = std::move(std::get<0>(raced));
  if (!connected) {
    co_return EngineEvent{EngineEvent::CannotConnect{std::move(connected.error()), peer}};
  }
  co_return EngineEvent{EngineEvent::Connected{std::move(*connected), peer}};
}

boost::asio::awaitable<base::Result<EngineEvent>>
run_reconnect_timer(base::Clock::duration delay, crypto::EndpointId peer, base::Clock& clock) {
  if (base::Result<void> slept = co_await clock.wait_for(delay); !slept) {
    co_return slept.error();
  }
  co_return EngineEvent{EngineEvent::ReconnectDue{peer}};
}

const base::log::Logger machine_log(const crypto::EndpointId& peer) {
  return engine_log().with("machine", peer.short_id());
}

void on_connected(Engine& engine, EngineEvent::Connected connected) {
  auto found = engine.peers.find(connected.peer);
  if (found == engine.peers.end()) {
    connected.connection->close(NO_RULE_CLOSE_CODE, NO_RULE_REASON);
    return;
  }
  machine_log(connected.peer).info("{}", CONNECTED);
  engine.connector->offer_rules_exchange(connected.peer);
  PeerEntry& entry = found->second;
  auto link = std::make_shared<Link>(std::move(connected.connection));
  std::deque<base::Bytes> queued;
  // The queue lives inside the LinkConnecting state, so it is moved out before LinkUp replaces
  // that state.
  if (auto* connecting = std::get_if<LinkConnecting>(&entry.state)) {
    queued = std::move(connecting->queue);
  }
  entry.state = LinkUp{link};
  // `tries` starts over here but `reconnects` does not: on_disconnected clears that one only for a
  // link that received bytes, so a peer that accepts links and drops them unused still moves on to
  // later pauses.
  entry.tries = 0;
  for (base::Bytes& packet : queued) {
    send_packet_over_link(*link, std::move(packet));
  }
  spawn_engine_task(
      engine, "peer link",
      receive_from_peer_link(link, entry.flows, engine.adapter, connected.peer, *engine.clock));
}

void on_cannot_connect(Engine& engine, EngineEvent::CannotConnect failed) {
  machine_log(failed.peer).debug(CANNOT_CONNECT, failed.error.chain_text());
  const std::uint32_t old_tries = [&] {
    auto found = engine.peers.find(failed.peer);
    return found == engine.peers.end() ? 0u : found->second.tries;
  }();
  std::deque<base::Bytes> queued =
      set_peer_link_state(engine, failed.peer, RefusalCode::Unreachable);
  // Written after set_peer_link_state, which puts its own SETTLE_TIME into `retry_after`. At the
  // first failure old_tries is 0, so the pause is retry_pause(0) and `tries` becomes 1; the count
  // stays at UINT32_MAX instead of wrapping to 0.
  if (auto found = engine.peers.find(failed.peer); found != engine.peers.end()) {
    found->second.tries = old_tries == UINT32_MAX ? old_tries : old_tries + 1;
    found->second.retry_after = engine.clock->now() + retry_pause(old_tries);
  }
  for (const base::Bytes& packet : queued) {
    refuse_packet(engine, packet, RefusalCode::Unreachable);
  }
  schedule_peer_reconnect(engine, failed.peer);
}

void on_disconnected(Engine& engine, EngineEvent::Disconnected ended) {
  auto found = engine.peers.find(ended.peer);
  if (found == engine.peers.end()) {
    return;
  }
  PeerEntry& entry = found->second;
  auto* up = std::get_if<LinkUp>(&entry.state);
  // The end of an earlier link must not take down the one that replaced it, so the links are
  // compared by pointer.
  if (up == nullptr || up->link != ended.link) {
    return;
  }
  machine_log(ended.peer).info(DISCONNECTED, ended.reason.text);
  const bool received = ended.link->received_bytes.load() != 0;
  const base::Clock::time_point now = engine.clock->now();
  // The peer closed because no rule allows the link: packets are refused as Prohibited, the 60
  // seconds replace the SETTLE_TIME just written, and no reconnect timer is started. The state was
  // LinkUp, so there is no queue to refuse.
  if (ended.reason.peer_code == NO_RULE_CLOSE_CODE) {
    (void)set_peer_link_state(engine, ended.peer, RefusalCode::Prohibited);
    entry.tries = 1;
    entry.retry_after = now + std::chrono::seconds(60);
    return;
  }
  if (ended.reason.peer_code) {
    (void)set_peer_link_state(engine, ended.peer, RefusalCode::Unreachable);
  } else {
    entry.state = LinkDown{};
  }
  // Received bytes show that the link worked, so the next pause is reconnect_pause(0) again; this
  // has to come before schedule_peer_reconnect reads the count.
  if (received) {
    entry.reconnects = 0;
  }
  schedule_peer_reconnect(engine, ended.peer);
}

void on_reconnect_due(Engine& engine, const crypto::EndpointId& peer) {
  auto found = engine.peers.find(peer);
  if (found == engine.peers.end()) {
    return;
  }
  PeerEntry& entry = found->second;
  // A link may have come up, or a connect begun, while the timer slept. Starting another would put
  // an empty queue in place of the waiting packets or drop the live link.
  const bool waiting = std::visit(base::Overloaded{
                                      [](const LinkDown&) { return true; },
                                      [](const LinkSettling&) { return true; },
                                      [](const LinkConnecting&) { return false; },
                                      [](const LinkUp&) { return false; },
                                  },
                                  entry.state);
  if (!waiting || !peer_recently_used(*entry.flows, engine.clock->now())) {
    return;
  }
  entry.state = LinkConnecting{{}, engine.clock->now()};
  start_peer_connect(engine, peer);
}

void on_relay_addrs(Engine& engine, std::vector<base::IpAddress> addresses) {
  // An empty list keeps the last known addresses. bypass_address_list sorts its result, so `==`
  // sees a real change and not a mere change of order.
  if (addresses.empty() || addresses == engine.bypass_addresses) {
    return;
  }
  engine.bypass_addresses = std::move(addresses);
  refresh_exit_routing(engine);
}

} // namespace

void start_peer_connect(Engine& engine, const crypto::EndpointId& peer) {
  spawn_engine_task(engine, "peer connect",
                    run_peer_connect(engine.connector, peer, *engine.clock));
}

// Moves the peer to LinkSettling until SETTLE_TIME from now and hands back the packets that waited
// for its connect, which the caller has to refuse. The result is empty for an unknown peer or one
// that was not connecting.
std::deque<base::Bytes> set_peer_link_state(Engine& engine, const crypto::EndpointId& peer,
                                            RefusalCode code) {
  auto found = engine.peers.find(peer);
  if (found == engine.peers.end()) {
    return {};
  }
  PeerEntry& entry = found->second;
  std::deque<base::Bytes> queued;
  if (auto* connecting = std::get_if<LinkConnecting>(&entry.state)) {
    queued = std::move(connecting->queue);
  }
  const base::Clock::time_point now = engine.clock->now();
  entry.state = LinkSettling{now + SETTLE_TIME, code};
  entry.retry_after = now + SETTLE_TIME;
  return queued;
}

// Successive calls use reconnect_pause(0), (1), (2) and so on until `reconnects` is cleared. A
// peer not used recently gets no timer and no step. The timer carries only the peer's id, because
// the entry may be gone when it ends.
void schedule_peer_reconnect(Engine& engine, const crypto::EndpointId& peer) {
  auto found = engine.peers.find(peer);
  if (found == engine.peers.end()) {
    return;
  }
  PeerEntry& entry = found->second;
  if (!peer_recently_used(*entry.flows, engine.clock->now())) {
    return;
  }
  const std::uint32_t n = entry.reconnects;
  entry.reconnects = n == UINT32_MAX ? n : n + 1;
  spawn_engine_task(engine, "peer reconnect timer",
                    run_reconnect_timer(reconnect_pause(n), peer, *engine.clock));
}

void handle_engine_event(Engine& engine, EngineEvent event) {
  // Bypass addresses change no peer link, so they skip the steps below; on_relay_addrs refreshes
  // the exit routing itself when the list differs.
  if (auto* relays = std::get_if<EngineEvent::RelayAddrs>(&event.value)) {
    on_relay_addrs(engine, std::move(relays->addresses));
    return;
  }
  // Copied before the handlers run, so that a change of exit made by them or by
  // refresh_exit_routing can be seen afterwards.
  const std::optional<crypto::EndpointId> exit_before = engine.exit_in_use;
  std::visit(
      [&](auto& value) {
        using Value = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<Value, EngineEvent::Connected>) {
          on_connected(engine, std::move(value));
        } else if constexpr (std::is_same_v<Value, EngineEvent::CannotConnect>) {
          on_cannot_connect(engine, std::move(value));
        } else if constexpr (std::is_same_v<Value, EngineEvent::Disconnected>) {
          on_disconnected(engine, std::move(value));
        } else if constexpr (std::is_same_v<Value, EngineEvent::ReconnectDue>) {
          on_reconnect_due(engine, value.peer);
        } else {
          static_assert(std::is_same_v<Value, EngineEvent::RelayAddrs>);
        }
      },
      event.value);
  refresh_exit_routing(engine);
  if (engine.exit_in_use != exit_before) {
    apply_rules_to_engine(engine);
  }
  publish_route_state(engine);
}

// Closes links left unused for `engine.idle_time` and erases the entries that also have no
// conversations left. An idle entry that still has some loses its link but stays.
void close_idle_peers(Engine& engine) {
  const base::Clock::time_point now = engine.clock->now();
  for (auto it = engine.peers.begin(); it != engine.peers.end();) {
    PeerEntry& entry = it->second;
    PeerFlows& flows = *entry.flows;
    bool idle = false;
    bool empty = false;
    {
      // Held for this block only: erasing the entry below may free the flows, and the mutex with
      // them.
      std::lock_guard lock(flows.mu);
      ip::expire_conversations(flows.conversations, now);
      std::erase_if(flows.keys, [&](const ip::ConversationKey& key) {
        return flows.conversations.find(key) == nullptr;
      });
      std::erase_if(flows.watched, [&](const ip::ConversationKey& key) {
        return !ip::conversation_is_alive(flows.conversations, key, now);
      });
      std::erase_if(flows.unreachable, [&](const auto& mark) { return !(mark.second > now); });
      // A `last_used` later than `now` counts as in use. With an idle time of 300 s and a last use
      // at 1000 s, the peer is unused from 1300 s on.
      const bool unused = !(now < flows.last_used) && now - flows.last_used >= engine.idle_time;
      // An answered TCP conversation that is not closing keeps the link up through a silence
      // longer than the idle time, until TCP_ANSWERED_LIFETIME has passed since it was last seen.
      const bool tcp_in_use =
          std::any_of(flows.keys.begin(), flows.keys.end(), [&](const ip::ConversationKey& key) {
            const ip::Conversation* c = flows.conversations.find(key);
            return key.kind == ip::ConversationKind::Tcp && c != nullptr && c->answered &&
                   !c->closing &&
                   (now < c->last_seen || now - c->last_seen < ip::TCP_ANSWERED_LIFETIME);
          });
      idle = unused && !tcp_in_use;
      empty = flows.conversations.size() == 0;
    }
    if (idle) {
      if (auto* up = std::get_if<LinkUp>(&entry.state)) {
        up->link->connection->close(IDLE_CLOSE_CODE, IDLE_REASON);
      }
    }
    if (idle && empty) {
      it = engine.peers.erase(it);
    } else {
      ++it;
    }
  }
}

} // namespace quorvel::network
