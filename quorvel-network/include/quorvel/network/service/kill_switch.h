#pragma once
// Releasing the exit's kill switch: the exit choice becomes off, is saved and published, and
// the network helper drops the exit and the adapter. Called with the service's lock held, which
// it keeps for up to 15 s while the helper answers; never fails.

#include "quorvel/network/service/service_state.h"

#include <boost/asio/awaitable.hpp>

namespace quorvel::network {

// Nothing when no exit is chosen and the kill switch does not hold. Otherwise saves and
// publishes the choice off, keeping `lan` and `exit_on`; a failed save is a warning, and the
// published choice is off all the same. Then:
// - while the private network runs and its engine's link connects (the engine has a network
//   map), the engine carries the choice to the network helper over that link, and this waits
//   up to KILL_SWITCH_OFF_LIMIT for the helper's report on that link to hold neither the exit
//   nor the kill switch (KILL_SWITCH_NOT_CONFIRMED when it does not come; nothing when the link
//   ends first); `exit-on` is left to the engine;
// - otherwise, also while a running network waits for its first map, the network helper is
//   asked over a connection of its own; when it confirms, `exit-on` is deleted and `exit_on`
//   published false, else the failure is the warning KILL_SWITCH_NOT_OFF_FORMAT and both stay.
boost::asio::awaitable<void> kill_switch_off(ServiceState& state);

} // namespace quorvel::network
