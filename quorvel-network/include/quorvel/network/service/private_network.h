#pragma once
// Turning the private network on and off. Each operation is called with the service's lock
// held and keeps it across its waits.
//
//   set_private_network   the person's choice: the marker `off`, `wanted_on`, then on or off
//   private_network_on    starts the network when the service is a member and it is wanted,
//                         else makes sure it is off; a failed start is logged and becomes
//                         the problem that the status shows
//   private_network_off   stops a running network: its tasks, then its node
//
// A start loads the device key, reads the control plane's id, loads the kept relay
// addresses, binds the node, starts the rules sync and then the packet engine, which carries
// the packets.

#include "quorvel/network/service/service_state.h"

#include "quorvel/proto/device.h"

#include "quorvel/base/error.h"
#include "quorvel/base/log.h"

#include <boost/asio/awaitable.hpp>

#include <string_view>

namespace quorvel::network {

using mesh::SERVICE_LOG_TARGET;
inline constexpr std::string_view NETWORK_IS_ON = "the private network is on";
inline constexpr std::string_view NETWORK_IS_OFF = "the private network is off";

// The service's own log events.
const base::log::Logger& service_log();

// This computer's network service as it tells its control plane: the device's name with
// "-network" after it, the system, the processor and the service's version.
proto::DeviceInfo describe_network_device();

// Fails with "writing <path>" when the marker `off` cannot be set; nothing else changes then.
boost::asio::awaitable<base::Result<void>> set_private_network(ServiceState& state, bool on);

// Also ends a running recheck, whether or not anything else changes.
boost::asio::awaitable<void> private_network_on(ServiceState& state);
boost::asio::awaitable<void> private_network_off(ServiceState& state);

// Ends the recheck task, if one runs, and clears `recheck`.
boost::asio::awaitable<void> abort_recheck(ServiceState& state);

} // namespace quorvel::network
