#pragma once
// Opening a machine's screen: a connection to its agent on the packed agent protocol, one
// stream, the screen request, and the agent's first answer. When the agent starts the
// session, the viewer takes the connection and the stream over (pictures on the receive
// half, input on the send half). While the opening runs, the viewer may already be gone: its
// senders going away stops the opening.

#include "quorvel/mesh/agent_client/agent_connection.h"
#include "quorvel/mesh/agent_client/screen/screen_input_channel.h"
#include "quorvel/mesh/node/device_key.h"
#include "quorvel/mesh/node/mesh_node.h"

#include "quorvel/transport/endpoint/connection.h"

#include "quorvel/proto/agent_messages.h"

#include "quorvel/crypto/endpoint_id.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/error.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

namespace quorvel::mesh {

// How long the agent has to give its first answer to the screen request.
inline constexpr std::chrono::seconds SCREEN_ANSWER_LIMIT{30};

inline constexpr std::string_view TIMED_OUT_WAITING_FOR_DESKTOP_TEXT =
    "timed out waiting for the desktop";
inline constexpr std::string_view NOT_ALLOWED_ON_MACHINE_TEXT =
    "this device is not allowed to use that machine";
inline constexpr std::string_view AGENT_TOO_OLD_FOR_SCREEN_TEXT =
    "Quorvel on that machine is too old to show its screen: update it there";
// Above the read's error.
inline constexpr std::string_view WAITING_FOR_DESKTOP_TEXT = "waiting for the desktop";
// Followed by ": " and the answer's variant name and encoded contents in hex.
inline constexpr std::string_view UNEXPECTED_ANSWER_TEXT = "unexpected answer";

// A started screen session: the connection and the stream's two halves, the caller's from
// then on.
struct ScreenSession {
  transport::Connection connection;
  AgentStream stream;
};

struct RemoteScreenOutcome {
  struct Started {
    ScreenSession session;
  };
  // Every sender of the viewer's input was gone first.
  struct Cancelled {};
  // The agent refused, this device may not use the machine, or the agent is too old.
  struct Refused {
    std::string text;
  };
  // The agent answered that the screen cannot be shown now.
  struct Unavailable {
    std::string text;
  };
  struct Failed {
    base::Error error;
  };
  std::variant<Started, Cancelled, Refused, Unavailable, Failed> value;
};

// Opens `machine`'s screen through `node` with `key`'s proof, connecting within
// `connect_limit` and waiting SCREEN_ANSWER_LIMIT (on the node's clock) for the agent's first
// answer to the screen request with `options`, while draining `input`, which must outlive the
// call. Every outcome but
// `Started` leaves no connection behind: it is closed with code 0 "done" after the agent
// answered or ended the stream, and dropped otherwise.
boost::asio::awaitable<RemoteScreenOutcome>
open_remote_screen_session(MeshNode node, DeviceKey key, crypto::EndpointId machine,
                           base::Clock::duration connect_limit, proto::AgentCommand::Screen options,
                           ScreenInputReceiver& input);

} // namespace quorvel::mesh
