#pragma once
// Trying a relay before a network moves its devices to it: a short-lived node whose only relay
// is the new one must come online through it. Only then is the control plane asked to make it
// the network's relay.

#include "quorvel/mesh/node/setup/node_runtime.h"

#include "quorvel/transport/endpoint/connection.h"

#include "quorvel/proto/control_reply.h"

#include "quorvel/crypto/endpoint_id.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/error.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::mesh {

// How long the relay action lets the trial node come online, and how long it lets the control
// plane take to answer.
inline constexpr std::chrono::seconds RELAY_CHECK_WAIT{15};
inline constexpr std::chrono::seconds RELAY_CHANGE_LIMIT{20};
// How long the trial node's close may take before it is abandoned.
inline constexpr std::chrono::milliseconds RELAY_CHECK_CLOSE_LIMIT{100};

// "relay <url> <reason> (waited <whole seconds>s)".
inline constexpr std::string_view RELAY_NOT_ONLINE_TEXT = "relay {} {} (waited {}s)";
inline constexpr std::string_view RELAY_WANTS_KEY_REASON = "does not answer, or wants a key";
inline constexpr std::string_view RELAY_REFUSES_KEY_REASON =
    "does not answer, or does not take that key";
// In front of every failure of the trial, so nobody thinks a change was made.
inline constexpr std::string_view RELAY_CHECK_FAILED_CONTEXT =
    "nothing was changed: this computer cannot use that relay";
inline constexpr std::string_view RELAY_SAVED_TEXT =
    "Saved. Devices move to the network's relay within moments";
// "{}" is the control plane's id.
inline constexpr std::string_view CONTROL_RELAYS_TIMED_OUT =
    "the control plane {} did not answer about the network's relays in time";
// "{}" is the kind of the answer.
inline constexpr std::string_view CONTROL_RELAYS_OTHER_ANSWER =
    "the control plane answered {} when asked about the network's relays";

// Brings up a node with `entry` as its only relay, under a fresh random key, and waits at most
// `wait` on the runtime's clock for it to come online through that relay; the node is closed
// in any case. Fails with the relay entry reader's message for a refused entry, "binding
// endpoint" around a bind failure, or RELAY_NOT_ONLINE_TEXT (kind TimedOut) when `wait` ran
// out.
boost::asio::awaitable<base::Result<void>> check_relay(NodeRuntime runtime, std::string entry,
                                                       std::chrono::milliseconds wait);

// A new relay list for the network, and whether devices may fall back to other relays while
// these do not answer.
struct NetworkRelaysChange {
  std::vector<std::string> relays;
  bool fallback = false;
};

// Asks the control plane at `connection` for the network's relays, or, with `change`, sets
// them first; gives its answer. Fails with the exchange's failure, the control plane's refusal
// (its `ControlError` as the reason), CONTROL_RELAYS_OTHER_ANSWER, or CONTROL_RELAYS_TIMED_OUT
// (kind TimedOut) when `limit` passes on `clock`, which must outlive the call.
boost::asio::awaitable<base::Result<proto::NetworkRelays>>
get_or_set_network_relays(transport::Connection connection, const crypto::EndpointId& control,
                          std::optional<NetworkRelaysChange> change,
                          std::chrono::milliseconds limit, base::Clock& clock);

// Makes `entry` the network's one relay once this computer could use it: the text for the
// page, RELAY_SAVED_TEXT or the failure. The trial uses the entry trimmed; the control plane
// gets it as entered.
boost::asio::awaitable<std::string> set_network_relay(NodeRuntime runtime, std::string entry,
                                                      bool fallback,
                                                      transport::Connection connection,
                                                      crypto::EndpointId control);

} // namespace quorvel::mesh
