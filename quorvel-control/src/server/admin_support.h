#pragma once
// What the handlers of administrative requests share: store work on the store's owner, the
// refusals they answer, and the info event that each change logs.

#include "program/control_log.h"
#include "refusals/refusal.h"

#include "quorvel/control/devices/store/devices.h"
#include "quorvel/control/store/served_store.h"
#include "quorvel/control/store/store.h"

#include "quorvel/proto/control_error.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/error.h"
#include "quorvel/base/runtime.h"

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace quorvel::control {

// Runs `work(Store&)` on the store's strand and gives its value. Keep the work to the store
// calls of one step: everything else of a request runs off the strand.
template <class Work>
auto on_store(const ServedStore& store, Work work)
    -> boost::asio::awaitable<std::invoke_result_t<Work&, Store&>> {
  auto bound = [shared = store.store, work = std::move(work)]() mutable {
    return work(*shared);
  };
  return base::run_blocking(store.strand, std::move(bound));
}

inline std::uint64_t now_ms(const base::Clock& clock) {
  return clock.unix_time_ms();
}

// The info event of an administrative change: `message` with the network, the acting device
// and the changed item as fields.
inline void log_change(std::string_view message, const DeviceRow& caller, std::string_view item) {
  control_logger()
      .with("network", caller.network)
      .with("device", caller.device.name)
      .with("item", item)
      .info("{}", message);
}

} // namespace quorvel::control
