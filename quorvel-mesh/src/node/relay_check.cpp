/*
 * Tries out a relay entry and reads or changes the relays stored at the control plane. The trial
 * binds a throwaway node with that relay alone and waits for it to come online. A change goes out
 * only after the trial has succeeded, so an entry that fails it is not passed on to the control
 * plane.
 */
#include "quorvel/mesh/node/relay_check.h"

#include "node/endpoint_close.h"

#include "quorvel/mesh/node/device_key.h"
#include "quorvel/mesh/node/mesh_node.h"
#include "quorvel/mesh/node/node_online.h"
#include "quorvel/mesh/relays/relay_entries.h"

#include "quorvel/proto/control_request.h"
#include "quorvel/proto/exchange.h"
#include "quorvel/proto/typed_text.h"

#include <fmt/format.h>

#include <algorithm>

namespace quorvel::mesh {
namespace {

namespace asio = boost::asio;

// Holding both arguments by value keeps the connection in this coroutine's frame until the reply
// has arrived.
asio::awaitable<base::Result<proto::ControlReply>>
ask_control_plane(transport::Connection connection, proto::ControlRequestEnvelope request) {
  co_return co_await proto::send_control_request<proto::ControlReply>(connection,
                                                                      std::move(request));
}

} // namespace

asio::awaitable<base::Result<void>> check_relay(NodeRuntime runtime, std::string entry,
                                                std::chrono::milliseconds wait) {
  const std::string trimmed(proto::trim_white_space(entry));
  // Refuses a malformed entry before a key is made or an endpoint bound. The parsed value is not
  // kept, because the bind takes texts and parses them itself.
  if (auto parsed = parse_relay_entry(trimmed); !parsed) {
    co_return std::move(parsed.error());
  }
  const RelayEntryText parts = split_relay_entry(trimmed);
  const bool has_key = !parts.key.empty();
  const std::string url(parts.url);
  // A key of its own, so that the trial never stands in for the device anywhere.
  auto key = DeviceKey::generate();
  if (!key) {
    co_return std::move(key.error());
  }
  // Taken before the runtime is moved into the bind below, as the waiting and closing after it
  // still need the clock.
  base::Clock& clock = *runtime.clock;
  // Named, not braced into the call: g++ 12 miscompiles such temporaries in a co_await.
  std::vector<std::string> protocols;
  std::vector<std::string> relays = {trimmed};
  std::vector<std::string> fallback;
  // No control plane address and no fallback are given, so that no other relay can bring the node
  // online in place of the one on trial.
  auto node = co_await bind_mesh_endpoint(std::move(runtime), std::move(protocols), std::nullopt,
                                          std::move(relays), std::move(fallback), *key, false);
  if (!node) {
    co_return std::move(node.error());
  }
  // Two layers: the outer optional is empty when time ran out, and the inner result tells how the
  // wait itself ended. Both kinds of failure lead to the same error below.
  std::optional<base::Result<void>> online =
      co_await proto::within_time_limit(clock, wait, wait_until_online(node->endpoint));
  // Closed before the outcome is looked at, so success and failure both leave no trial endpoint in
  // use.
  co_await detail::close_endpoint_within(node->endpoint, clock, RELAY_CHECK_CLOSE_LIMIT);
  if (online && *online) {
    co_return base::ok();
  }
  // The likely reason depends on the entry: with a key the text says the key is refused, without
  // one that a key is wanted. The wait is shown in whole seconds, so 1500 ms reads as 1.
  const std::string_view reason = has_key ? RELAY_REFUSES_KEY_REASON : RELAY_WANTS_KEY_REASON;
  co_return base::Error::of_kind(
      base::ErrorKind::TimedOut, "{}",
      fmt::format(fmt::runtime(RELAY_NOT_ONLINE_TEXT), url, reason,
                  std::chrono::duration_cast<std::chrono::seconds>(wait).count()));
}

// Without a `change` this only reads the relays; with one it sets them. Both requests are answered
// by the same kind of reply, the relays in force.
asio::awaitable<base::Result<proto::NetworkRelays>>
get_or_set_network_relays(transport::Connection connection, const crypto::EndpointId& control,
                          std::optional<NetworkRelaysChange> change,
                          std::chrono::milliseconds limit, base::Clock& clock) {
  proto::ControlRequestEnvelope request;
  if (change) {
    request.request.value =
        proto::ControlRequest::SetRelays{std::move(change->relays), change->fallback, false};
  } else {
    request.request.value = proto::ControlRequest::Relays{};
  }
  auto reply = co_await proto::with_time_limit(
      clock, limit, ask_control_plane(std::move(connection), std::move(request)),
      fmt::format(fmt::runtime(CONTROL_RELAYS_TIMED_OUT), control));
  if (!reply) {
    co_return std::move(reply.error());
  }
  if (auto* relays = std::get_if<proto::ControlReply::Relays>(&reply->value)) {
    co_return std::move(relays->relays);
  }
  if (const auto* refused = std::get_if<proto::ControlReply::Error>(&reply->value)) {
    co_return refused->error.to_error();
  }
  // A reply that is neither relays nor an error is reported by its kind as invalid data.
  co_return base::Error::of_kind(
      base::ErrorKind::InvalidData, "{}",
      fmt::format(fmt::runtime(CONTROL_RELAYS_OTHER_ANSWER), proto::control_reply_kind(*reply)));
}

// Every outcome comes back as text for display: the saved message, or the error's whole chain.
asio::awaitable<std::string> set_network_relay(NodeRuntime runtime, std::string entry,
                                               bool fallback, transport::Connection connection,
                                               crypto::EndpointId control) {
  base::Clock& clock = *runtime.clock;
  // The entry is copied here because the untrimmed text is needed again for the change.
  auto checked = co_await check_relay(std::move(runtime), entry, RELAY_CHECK_WAIT);
  if (!checked) {
    co_return std::move(checked.error()).context("{}", RELAY_CHECK_FAILED_CONTEXT).chain_text();
  }
  // As entered: the control plane hands the text on to every device, which trims it itself.
  NetworkRelaysChange change{{std::move(entry)}, fallback};
  auto set = co_await get_or_set_network_relays(std::move(connection), control, std::move(change),
                                                RELAY_CHANGE_LIMIT, clock);
  if (!set) {
    co_return set.error().chain_text();
  }
  co_return std::string(RELAY_SAVED_TEXT);
}

} // namespace quorvel::mesh
