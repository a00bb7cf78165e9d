#pragma once
// Telling the control plane which accounts for commands this machine can use: one `Report`
// over a connection of its own, so that admins see each machine's accounts and their
// problems. The control link starts one such task for each new report and right after every
// connection; nothing is retried.

#include "quorvel/mesh/node/mesh_node.h"

#include "quorvel/proto/run_as_report.h"

#include "quorvel/base/error.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string_view>

namespace quorvel::agent {

// "{}" is the failure with its causes.
inline constexpr std::string_view REPORT_NOT_TAKEN =
    "the control plane did not take what commands run as here: {}";
// The whole exchange, connecting included.
inline constexpr std::chrono::seconds ACCOUNTS_REPORT_LIMIT{30};

// Sends `report` with `RunAsReport` and reads the answer; an `Error` answer, or any failure
// to connect or exchange, is logged at info level (target quorveld::control). Always succeeds:
// what it has to say goes to the log.
boost::asio::awaitable<base::Result<void>>
report_accounts_to_control(proto::Report report, mesh::MeshNode node,
                           mesh::ControlPlaneAddress control);

} // namespace quorvel::agent
