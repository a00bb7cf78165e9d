#pragma once
// Releasing the exit's kill switch: the exit choice becomes off, is saved and published, and
// the network helper is to drop the exit. Called with the service's lock held; never fails.

#include "quorvel/network/service/service_state.h"

#include <boost/asio/awaitable.hpp>

namespace quorvel::network {

// Nothing when no exit is chosen and the kill switch does not hold. Otherwise saves and
// publishes the choice off, keeping `lan` and `exit_on`; a failed save is a warning, and the
// published choice is off all the same. `exit_on` stays until the network helper confirms the
// release.
boost::asio::awaitable<void> kill_switch_off(ServiceState& state);

} // namespace quorvel::network
