#pragma once
// A stream of its own to a device's control plane, for a conversation longer than one question
// and one answer (a watch, a sign-in that waits on the person):
//
//     connect within T --> open one stream --> request frame --> (the caller reads and writes)
//
// The caller owns the connection from then on and closes it when the conversation ends.

#include "quorvel/mesh/control_client/control_connection.h"
#include "quorvel/mesh/node/mesh_node.h"

#include "quorvel/transport/endpoint/connection.h"
#include "quorvel/transport/endpoint/stream.h"

#include "quorvel/proto/control_request.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/error.h"

#include <boost/asio/awaitable.hpp>

#include <string_view>

namespace quorvel::mesh {

// A connection on the control protocol and its one stream, with the request already written.
struct ControlStream {
  transport::Connection connection;
  transport::SendStream send;
  transport::RecvStream recv;
};

// Connects as `connect_control_plane` does within `limit`, opens a stream and writes `request`
// on it as one frame. Fails with the failures of connecting, with `opening_text` around the
// stream's failure to open, and with the frame's failure of sending; whatever fails after the
// connection stood closes it with 0 "done". `opening_text` must outlive the call.
boost::asio::awaitable<base::Result<ControlStream>>
open_control_stream(MeshNode node, ControlPlaneAddress control, base::Clock::duration limit,
                    proto::ControlRequestEnvelope request, std::string_view opening_text);

} // namespace quorvel::mesh
