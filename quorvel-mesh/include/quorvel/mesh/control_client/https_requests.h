#pragma once
// One question to the control plane's HTTPS certificate service (`quorvel/https/1`): a fresh
// connection, one request frame, one answer frame, then the connection closed with 0 "done".

#include "quorvel/mesh/node/mesh_node.h"

#include "quorvel/proto/https_messages.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/error.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string_view>

namespace quorvel::mesh {

// How long a machine's question about its certificates may take, connecting included.
inline constexpr std::chrono::seconds HTTPS_REQUEST_LIMIT{20};
inline constexpr std::string_view HTTPS_TOPIC = "certificates for HTTPS";

// The answer to `request` within `limit` on the node's clock. A `Refused` answer fails as
// `ControlRefused` with the control plane's text. Other failures: kind TimedOut with
// "the control plane does not answer questions about certificates for HTTPS; it may need an
// update" when no connection stands in time and "the control plane does not answer" when the
// answer does not come in time; "connecting to the control plane <id>" around the node's
// failure; "opening stream" or "reading the control plane's answer" around the stream's.
boost::asio::awaitable<base::Result<proto::HttpsReply>>
request_https_certificate_from_control(MeshNode node, ControlPlaneAddress control,
                                       proto::HttpsRequest request,
                                       base::Clock::duration limit = HTTPS_REQUEST_LIMIT);

// "unexpected answer: " and `reply`'s debug form, kind InvalidData.
base::Error unexpected_https_answer(const proto::HttpsReply& reply);

} // namespace quorvel::mesh
