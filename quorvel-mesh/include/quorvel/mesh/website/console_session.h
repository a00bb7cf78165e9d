#pragma once
// Pages of the network's activity for the activity page: asked of the control plane on the
// control protocol, or through a console session, which keeps one connection on
// `quorvel/console/1` open from page to page:
//
//     device                                      control plane
//     connect on quorvel/console/1   ---->        (first page, or after the last one ended)
//     per page: a stream, `Ask` frame ---->
//                                    <----        answer frame
//     after a failed or timed-out page: close 0 "again"; the next page connects anew
//
// The pages of one session are asked one at a time; copies of a session share its connection.

#include "quorvel/mesh/control_client/admin_requests.h"
#include "quorvel/mesh/control_client/control_connection.h"
#include "quorvel/mesh/node/mesh_node.h"

#include "quorvel/transport/endpoint/connection.h"

#include "quorvel/proto/audit_record.h"
#include "quorvel/proto/console_messages.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/error.h"
#include "quorvel/base/permits.h"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string_view>
#include <variant>

namespace quorvel::mesh {

// The session's console is closed or the session is over.
inline constexpr std::string_view CONSOLE_IS_LOCKED = "the console is locked";
// The reason this device closes a session's connection after a page that failed.
inline constexpr std::string_view CLOSE_AGAIN_REASON = "again";

// What the holder of a console session keeps.
struct ConsoleSession {
  MeshNode node;
  ControlPlaneAddress control;
  proto::ConsoleKey token{};
  // Sent unchanged with every question.
  bool automatic = false;
  // For connecting, and again for each answer.
  base::Clock::duration limit{};

  // The connection, shared by the session's copies; its permit is held while a page is asked.
  struct Link {
    std::shared_ptr<base::Permits> turn;
    std::optional<transport::Connection> connection;
  };
  std::shared_ptr<Link> link;

  // A session without a connection yet.
  static ConsoleSession start(MeshNode node, ControlPlaneAddress control, proto::ConsoleKey token,
                              bool automatic, base::Clock::duration limit);
};

// Where the activity page's pages come from.
using ActivitySource = std::variant<ControlTarget, ConsoleSession>;

// One page of activity for `query`. From `ControlTarget`: `query_control_audit_page`. From a
// session: on its connection, made anew when there is none or it ended, within the limit
// ("the control plane does not answer", "connecting to the control plane: " and the cause); the
// answer within the limit again. A page that fails or times out closes the connection with 0
// "again" and fails as it did ("the control plane does not answer" for the time). Answers:
// `Closed` fails with `CONSOLE_IS_LOCKED`, `Refused` as `ControlRefused`, any other than
// `Activity` with "unexpected response: "; these keep the connection.
boost::asio::awaitable<base::Result<proto::AuditPage>> read_activity_page(ActivitySource source,
                                                                          proto::AuditQuery query);

} // namespace quorvel::mesh
