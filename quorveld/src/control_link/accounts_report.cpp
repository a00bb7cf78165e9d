#include "quorvel/agent/control_link/accounts_report.h"

#include "control_log.h"

#include "quorvel/mesh/control_client/control_connection.h"

#include "quorvel/base/log.h"

#include <utility>

namespace quorvel::agent {

boost::asio::awaitable<base::Result<void>>
report_accounts_to_control(proto::Report report, mesh::MeshNode node,
                           mesh::ControlPlaneAddress control) {
  proto::ControlRequest request{proto::ControlRequest::RunAsReport{std::move(report)}};
  // Any answer other than `Error` is taken as accepted; `request_once` turns that one into a
  // failure.
  auto exchange = mesh::request_once(std::move(node), std::move(control), ACCOUNTS_REPORT_LIMIT,
                                     std::move(request));
  base::Result<proto::ControlReply> answer = co_await std::move(exchange);
  if (!answer) {
    detail::control_logger().info(REPORT_NOT_TAKEN, answer.error());
  }
  co_return base::ok();
}

} // namespace quorvel::agent
