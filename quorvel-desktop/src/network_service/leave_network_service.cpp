#include "quorvel/desktop/network_service/leave_network_service.h"

#include "quorvel/base/log.h"

#include <fmt/format.h>

#include <optional>
#include <utility>

namespace quorvel::desktop {

namespace asio = boost::asio;

namespace {

const base::log::Logger& leave_logger() {
  static const base::log::Logger logger{"quorvel::app"};
  return logger;
}

void log_not_left(const base::Error& error) {
  leave_logger().warn(SERVICE_DID_NOT_LEAVE_FORMAT, error);
}

} // namespace

asio::awaitable<void> leave_network_service(crypto::EndpointId control, NetworkServicePlace place) {
  const std::string control_text = control.to_string();
  base::Result<std::optional<ip::ServiceStatus>> status =
      co_await ask_for_status(ip::NetworkPipeRequest{ip::NetworkPipeRequest::Status{}}, place);
  if (!status) {
    log_not_left(status.error());
    co_return;
  }
  // The service's status names the control plane of the network it belongs to; a service of
  // another network, or of none, stays.
  if (!*status || (*status)->control != control_text) {
    co_return;
  }
  base::Result<std::optional<ip::NetworkPipeReply>> left = co_await ask_network_service(
      ip::NetworkPipeRequest{ip::NetworkPipeRequest::Leave{}}, std::move(place));
  if (!left) {
    log_not_left(left.error());
  }
}

} // namespace quorvel::desktop
