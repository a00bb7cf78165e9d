/*
 * Opens a short-lived client connection to a relay and uses it to find out whether the relay has a
 * session for a given endpoint. The question is put indirectly: a packet goes to that endpoint, a
 * ping follows, and the events received by then are searched for a notice that the peer is not
 * there. Failures to connect, send or ping are returned as errors, apart from the yes or no
 * answer.
 */
#include "quorvel/mesh/relays/relay_probe.h"

#include "quorvel/mesh/node/setup/tls_settings.h"
#include "quorvel/mesh/relays/host_names.h"

#include "quorvel/transport/keys/secret_key.h"
#include "quorvel/transport/relay/relay_tls.h"

#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <variant>

namespace quorvel::mesh {

boost::asio::awaitable<base::Result<std::unique_ptr<transport::RelayClient>>>
open_relay_probe(transport::RelayConfig relay, NodeRuntime runtime) {
  // The endpoint's own groups, so that a relay sees a probe as it sees the node.
  auto tls = transport::RelayClientTls::create(
      build_tls_provider(node_key_exchange_groups())->endpoint_groups(), runtime.relay_trust);
  if (!tls) {
    co_return std::move(tls.error());
  }
  // A new key for each probe, so the relay sees it under an id of its own and not the node's.
  auto key = transport::SecretKey::generate();
  if (!key) {
    co_return std::move(key.error());
  }
  transport::RelayClientConfig config;
  config.resolver = build_relay_resolver(runtime);
  config.tls = std::move(*tls);
  // Only the access key is moved out of `relay`; its url is still needed for the connect below.
  config.access_key = std::move(relay.access_key);
  config.clock = runtime.clock;
  config.connect_timeout = RELAY_PROBE_LIMIT;
  auto connecting =
      transport::RelayClient::connect(runtime.executor, relay.url, *key, std::move(config));
  co_return co_await std::move(connecting);
}

boost::asio::awaitable<base::Result<bool>>
relay_holds_session(transport::RelayConfig relay, NodeRuntime runtime, crypto::EndpointId id) {
  boost::asio::awaitable<base::Result<std::unique_ptr<transport::RelayClient>>> opening =
      open_relay_probe(std::move(relay), std::move(runtime));
  base::Result<std::unique_ptr<transport::RelayClient>> client = co_await std::move(opening);
  if (!client) {
    co_return std::move(client.error());
  }
  // One byte that no endpoint takes for a packet of its own.
  const std::array<std::uint8_t, 1> nothing{0};
  if (auto sent = (*client)->send(id, nothing); !sent) {
    (*client)->close();
    co_return std::move(sent.error());
  }
  // The ping marks how long to wait: the check counts on the relay reporting a missing peer before
  // it answers a ping sent after the packet.
  auto answered = co_await (*client)->ping(std::chrono::milliseconds(RELAY_PROBE_LIMIT));
  if (!answered) {
    (*client)->close();
    co_return std::move(answered.error());
  }
  bool absent = false;
  // Takes what has already arrived, without waiting. Notices about other ids or with other reasons
  // do not count, so true means that no not-here notice for `id` was among these events.
  while (std::optional<transport::RelayEvent> event = (*client)->try_receive()) {
    const auto* gone = std::get_if<transport::RelayPeerGone>(&*event);
    absent = absent || (gone != nullptr && gone->id == id &&
                        gone->reason == transport::PeerGoneReason::NotHere);
  }
  (*client)->close();
  co_return !absent;
}

} // namespace quorvel::mesh
