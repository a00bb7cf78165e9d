#pragma once
// A network's own relays as an admin device reads and sets them.
//
// Setting them must not cut off devices too old to reach the control plane through such
// relays (a build number of LAST_BUILD_WITHOUT_OWN_RELAYS or lower), unless the admin says so;
// clearing them is refused while the signed rules route only through the network's own relays.
//
//     Relays     admin  Relays (too_old read only when the network has relays of its own)
//     SetRelays  admin  "the network uses its own relays {}; while none answers, devices {}"
//                       or "the network uses the control plane's relays again"; announced;
//                       Relays as read afterwards
//
// Access keys after "#" stay in the store and in the reply, never in the activity.

#include "quorvel/control/server/control_call.h"
#include "quorvel/control/server/control_server.h"

#include "quorvel/proto/control_reply.h"
#include "quorvel/proto/control_request.h"

#include "quorvel/crypto/endpoint_id.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/error.h"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <string_view>

namespace quorvel::control {

inline constexpr std::string_view OWN_ROUTES_NEED_RELAYS =
    "the network uses only its own relays (post-quantum-only routing), so it needs at least one; "
    "turn that off first with `qv relay pq-only off`";
// Filled with the devices' names joined by ", ".
inline constexpr std::string_view DEVICES_TOO_OLD_FOR_RELAYS =
    "these devices run a Quorvel too old to reach the control plane through the network's own "
    "relays: {}; update them first, or set the relays anyway";

inline constexpr std::string_view RELAYS_CHANGED_LOG = "relays changed";
// The relays without their keys, then FALLBACK_TO_OURS or WAIT_FOR_THEM.
inline constexpr std::string_view OWN_RELAYS_SET =
    "the network uses its own relays {}; while none answers, devices {}";
inline constexpr std::string_view FALLBACK_TO_OURS = "move to Quorvel's relays";
inline constexpr std::string_view WAIT_FOR_THEM = "wait for them";
inline constexpr std::string_view OWN_RELAYS_CLEARED =
    "the network uses the control plane's relays again";

// The parts of the running control plane that the relay requests use.
struct RelayRequestParts {
  ServedStore store;
  base::Clock& clock;
  std::shared_ptr<LiveNetwork> live;
  SetOnce<ControlIdentity>& identity;
};

// The network's own relays, its fallback flag and, when it has relays, the devices too old for
// them (by kind and name).
boost::asio::awaitable<base::Result<proto::NetworkRelays>>
answer_network_relays(RelayRequestParts parts, std::string network);

boost::asio::awaitable<base::Result<proto::ControlReply>>
answer_relays(RelayRequestParts parts, crypto::EndpointId peer, proto::ControlRequest);
boost::asio::awaitable<base::Result<proto::ControlReply>>
answer_set_relays(RelayRequestParts parts, crypto::EndpointId peer, proto::ControlRequest request);

} // namespace quorvel::control
