#pragma once
// The hourly housekeeping of a running control plane: every network that keeps its activity
// for a limited number of days loses what is older, then the connection map loses what is
// older than its week. A pass runs at once, and the next one an hour after a pass ends.
//
//     list networks keeping activity -> trim each one's activity -> prune the map -> sleep
//
// The store is reached once for the list, once per network and once for the map, so other
// work on the store runs between the steps. No failure ends the task: each is logged as a
// warning, the pass goes on with its next step, and the next pass tries again.

#include "quorvel/control/store/served_store.h"

#include "quorvel/mesh/rules/rules_signing.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/error.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

namespace quorvel::control {

// From the end of one pass to the start of the next.
inline constexpr std::chrono::seconds HOUSEKEEPING_PERIOD{3600};

// Info events; the activity's carries the fields `network` and `removed`, the map's `removed`.
inline constexpr std::string_view OLD_ACTIVITY_REMOVED = "old activity removed";
inline constexpr std::string_view OLD_CONNECTIONS_REMOVED = "old connections removed from the map";
// Warnings; "{}" is the error.
inline constexpr std::string_view READING_NETWORKS_FAILED = "reading networks: {}";
inline constexpr std::string_view REMOVING_OLD_ACTIVITY_FAILED = "removing old activity: {}";
inline constexpr std::string_view REMOVING_OLD_CONNECTIONS_FAILED =
    "removing old connections from the map: {}";

// Trims `network`'s activity to the days it keeps as of `clock`'s wall time, the removal noted
// in its log and signed by `signer` (unsigned without one). Logs what went, nothing when
// nothing went, and a failure as a warning.
boost::asio::awaitable<void> remove_old_activity(ServedStore store, std::string network,
                                                 std::shared_ptr<const mesh::SigningKeys> signer,
                                                 base::Clock& clock);

// Runs passes until cancelled, then ends with kind Cancelled at its wait on `clock`; a store
// call in progress completes first. `clock` gives both the period and the time of "now".
boost::asio::awaitable<base::Result<void>>
run_hourly_housekeeping(ServedStore store, std::shared_ptr<const mesh::SigningKeys> signer,
                        base::Clock& clock);

} // namespace quorvel::control
