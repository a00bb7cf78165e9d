#include "quorvel/control/server/housekeeping.h"

#include "program/control_log.h"

#include "quorvel/control/activity/activity.h"
#include "quorvel/control/networks/store/connection_map.h"
#include "quorvel/control/networks/store/networks.h"

#include "quorvel/base/runtime.h"
#include "quorvel/base/stop_request.h"

#include <boost/asio/this_coro.hpp>

#include <cstdint>
#include <utility>
#include <vector>

namespace quorvel::control {
namespace {

namespace asio = boost::asio;

// A stop that came while the task ran a store call reached no wait of its own, so the task
// asks before each step.
base::Error stopped() {
  return base::Error("housekeeping stopped", base::ErrorKind::Cancelled);
}

} // namespace

asio::awaitable<void> remove_old_activity(ServedStore store, std::string network,
                                          std::shared_ptr<const mesh::SigningKeys> signer,
                                          base::Clock& clock) {
  auto prune = [shared = store.store, network, signer, now_ms = clock.unix_time_ms()] {
    return prune_old_activity(*shared, network, now_ms, signer.get());
  };
  base::Result<std::uint64_t> removed = co_await base::run_blocking(store.strand, std::move(prune));
  if (!removed) {
    control_logger().warn(REMOVING_OLD_ACTIVITY_FAILED, removed.error().chain_text());
    co_return;
  }
  if (*removed > 0) {
    control_logger()
        .with("network", network)
        .with("removed", *removed)
        .info("{}", OLD_ACTIVITY_REMOVED);
  }
}

asio::awaitable<base::Result<void>>
run_hourly_housekeeping(ServedStore store, std::shared_ptr<const mesh::SigningKeys> signer,
                        base::Clock& clock) {
  // A stop ends the task between its steps or at its sleep, never inside a store call.
  co_await asio::this_coro::throw_if_cancelled(false);
  for (;;) {
    auto list = [shared = store.store] {
      return list_networks_keeping_activity(*shared);
    };
    base::Result<std::vector<std::string>> networks =
        co_await base::run_blocking(store.strand, std::move(list));
    if (!networks) {
      control_logger().warn(READING_NETWORKS_FAILED, networks.error().chain_text());
      networks = std::vector<std::string>{};
    }
    for (std::string& network : *networks) {
      if (co_await base::stop_was_requested()) {
        co_return stopped();
      }
      co_await remove_old_activity(store, std::move(network), signer, clock);
    }
    if (co_await base::stop_was_requested()) {
      co_return stopped();
    }

    auto prune = [shared = store.store, now_ms = clock.unix_time_ms()] {
      return prune_connection_map(*shared, now_ms);
    };
    base::Result<std::uint64_t> removed =
        co_await base::run_blocking(store.strand, std::move(prune));
    if (!removed) {
      control_logger().warn(REMOVING_OLD_CONNECTIONS_FAILED, removed.error().chain_text());
    } else if (*removed > 0) {
      control_logger().with("removed", *removed).info("{}", OLD_CONNECTIONS_REMOVED);
    }

    if (co_await base::stop_was_requested()) {
      co_return stopped();
    }
    if (base::Result<void> slept = co_await clock.wait_for(HOUSEKEEPING_PERIOD); !slept) {
      co_return slept.error();
    }
  }
}

} // namespace quorvel::control
