#pragma once
// What the private-network view shows of this computer's network service: its status, and
// while its private network is on, its names and subnets; its exit always. A refresh fetches
// them on the runtime and replaces the whole view at once; the window reads it each frame.

#include "quorvel/desktop/network_service/ask_network_service.h"

#include "quorvel/ip/pipes/network_pipe_messages.h"

#include "quorvel/base/watch_value.h"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace quorvel::desktop {

struct NetworkServiceView {
  struct NotRunning {
    friend bool operator==(const NotRunning&, const NotRunning&) = default;
  };
  // The service's status, NotRunning, or the failure of asking for it as its chain of
  // messages.
  std::variant<NotRunning, ip::ServiceStatus, std::string> status;
  std::optional<ip::NamesReport> names;
  std::optional<ip::SubnetsReport> subnets;
  std::optional<ip::ExitReport> exit;
  friend bool operator==(const NetworkServiceView&, const NetworkServiceView&) = default;
};

// The view's result slot: none until the first refresh ended.
using NetworkServiceSlot = base::WatchValue<std::optional<NetworkServiceView>>;

// Asks the service for its status; then, while its private network is on, for its names and
// subnets; then for its exit (any failure of these three leaves its part empty). Replaces the
// slot's view in one step, then calls `repaint`.
boost::asio::awaitable<void> refresh_network_service_state(NetworkServicePlace place,
                                                           std::shared_ptr<NetworkServiceSlot> slot,
                                                           std::function<void()> repaint);

} // namespace quorvel::desktop
