#pragma once
// An admin's or any device's question to the control plane's certificate service
// (`quorvel/https/1`), as `ask_control_plane` asks every question: a connection of its own
// within the time limit, the answer within the limit again, the connection closed with 0 "done"
// on every path. Callers build the request and read the answer themselves.

#include "quorvel/mesh/control_client/control_connection.h"
#include "quorvel/mesh/node/mesh_node.h"

#include "quorvel/proto/https_messages.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/error.h"

#include <boost/asio/awaitable.hpp>

#include <string_view>

namespace quorvel::mesh {

// Around every failure of a question that got no answer.
inline constexpr std::string_view CERTIFICATES_NOT_ANSWERED =
    "the control plane does not answer about certificates; it may need a newer Quorvel";

// The answer to `request` (`Done`, `Mine`, `List` or `Serving`), or the failure: a `Refused`
// answer as `ControlRefused` with its message alone; a failure to connect, to exchange or to get
// the answer in time as `CERTIFICATES_NOT_ANSWERED` over that failure.
boost::asio::awaitable<base::Result<proto::HttpsReply>>
ask_https_service(MeshNode node, ControlPlaneAddress control, proto::HttpsRequest request,
                  base::Clock::duration limit);

} // namespace quorvel::mesh
