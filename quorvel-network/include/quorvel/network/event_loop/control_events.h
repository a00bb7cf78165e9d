#pragma once
// The service's event loop: what the control-plane watch and the recheck of a membership
// report is acted on here, one event at a time, each under the service's lock for its whole
// reaction and never while a join is under way, so that reactions never interleave with each
// other or with a pipe question.
//
//   KnownAgain           the private network on again
//   RelaysChanged        off, `control.toml` read again, on with what it now says
//   RemovedFromNetwork   still listed by the signed rules kept here: off, and a recheck waits
//                        for the control plane to know the device again; not listed (or no
//                        rules): the kill switch released, off, the membership forgotten.
//                        Either way the status shows REMOVED_BY_ADMIN.
//
// The control plane's word alone never forgets a membership: the rules are asked whenever a
// membership is there, running network or not, for the device of `device.key` (read, never
// made).

#include "quorvel/network/service/service_state.h"

#include "quorvel/mesh/node/membership.h"

#include "quorvel/base/error.h"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

namespace quorvel::network {

inline constexpr std::string_view REMOVED_BY_ADMIN =
    "an admin removed this computer's network service from the network";
inline constexpr std::string_view KNOWN_AGAIN =
    "the control plane knows this computer's network service again";
inline constexpr std::string_view OTHER_RELAYS = "the network has other relays; connecting again";

// The wait until the control plane knows the device again, given the state folder, the
// membership and where to send KnownAgain; run as a task of its own until it sends it or is
// ended. Empty: no recheck runs, and only a new join or an `On` brings the network back.
using RecheckTask = std::function<boost::asio::awaitable<base::Result<void>>(
    std::filesystem::path, mesh::Membership, std::shared_ptr<ControlEvents>)>;

// The recheck the service runs: asks the control plane once a minute, over a node of its own on
// `runtime`, whether it knows the device again, and sends KnownAgain when it does (lost when the
// event loop has gone).
RecheckTask known_again_recheck(ServiceRuntime runtime);

// Whether the signed rules kept in the state folder list this device; false without a
// membership, a readable control-plane id, a device key or rules.
boost::asio::awaitable<bool> is_still_member(ServiceState& state);

// One event's reaction; with the service's lock held.
boost::asio::awaitable<void> react_to_event(ServiceState& state, ControlEvent event,
                                            const RecheckTask& recheck);

// Reacts to the events of `events` in the order sent, each under the lock taken between
// joins, until the channel is closed or the loop is ended.
boost::asio::awaitable<void> handle_control_events(std::shared_ptr<ControlEvents> events,
                                                   std::shared_ptr<SharedService> service,
                                                   RecheckTask recheck);

} // namespace quorvel::network
