/*
 * Connects to the control plane, opens one two-way stream on the connection and sends the request
 * as its first message. The caller gets the connection together with both stream halves and from
 * then on has to close it; on a failure after connecting, it is closed here.
 */
#include "quorvel/mesh/control_client/control_stream.h"

#include "quorvel/proto/frame.h"
#include "quorvel/proto/protocol_ids.h"

#include <utility>

namespace quorvel::mesh {

namespace asio = boost::asio;

asio::awaitable<base::Result<ControlStream>>
open_control_stream(MeshNode node, ControlPlaneAddress control, base::Clock::duration limit,
                    proto::ControlRequestEnvelope request, std::string_view opening_text) {
  // `limit` is handed to connecting alone; opening the stream and sending the request are not
  // timed here.
  auto connecting = connect_control_plane(std::move(node), std::move(control), limit);
  base::Result<transport::Connection> connection = co_await std::move(connecting);
  if (!connection) {
    co_return std::move(connection.error());
  }
  auto opening = connection->open_bi();
  base::Result<transport::BiStream> stream = co_await std::move(opening);
  if (!stream) {
    connection->close(proto::CLOSE_DONE.code, proto::CLOSE_DONE.reason);
    // Only a failure to open the stream gets the caller's text; connecting and sending errors go
    // up as they are.
    co_return std::move(stream.error()).context("{}", opening_text);
  }
  auto halves = std::move(*stream).split();
  auto sending = proto::send_typed_message(halves.first, request);
  if (base::Result<void> sent = co_await std::move(sending); !sent) {
    connection->close(proto::CLOSE_DONE.code, proto::CLOSE_DONE.reason);
    co_return std::move(sent.error());
  }
  co_return ControlStream{*connection, std::move(halves.first), std::move(halves.second)};
}

} // namespace quorvel::mesh
