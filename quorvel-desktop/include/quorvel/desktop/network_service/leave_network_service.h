#pragma once
// When the person leaves the network in the app, this computer's network service leaves it too
// if it belongs to the same network. The job runs by itself; nobody waits for it.

#include "quorvel/desktop/network_service/ask_network_service.h"

#include "quorvel/crypto/endpoint_id.h"

#include <boost/asio/awaitable.hpp>

#include <string_view>

namespace quorvel::desktop {

inline constexpr std::string_view SERVICE_DID_NOT_LEAVE_FORMAT =
    "this computer's network service did not leave: {}";

// Asks the service for its status, and when the status names `control` as its network's
// control plane, asks it to leave: at most two requests, no retry. No service, or one of
// another network or of none, is nothing to do; a failure is logged as a warning.
boost::asio::awaitable<void> leave_network_service(crypto::EndpointId control,
                                                   NetworkServicePlace place);

} // namespace quorvel::desktop
