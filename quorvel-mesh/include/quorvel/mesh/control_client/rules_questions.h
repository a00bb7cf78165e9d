#pragma once
// Questions about a network's signed rules to its control plane, on `quorvel/trust/1`.
//
// Each question is a connection of its own that lives for one exchange, all of it bounded by
// the caller's time limit:
//
//     device                                  control plane
//     connect on quorvel/trust/1     ---->
//     open one stream, TrustRequest  ---->
//                                    <----    TrustReply (at most 16 MiB)
//     close the connection 0 "done"  ---->
//
// A `Refused` answer is the control plane's own refusal and comes back as `ControlRefused`;
// every other answer is the caller's to read.

#include "quorvel/mesh/node/mesh_node.h"

#include "quorvel/transport/endpoint/connection.h"

#include "quorvel/proto/signed_rules_messages.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/error.h"

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>

namespace quorvel::mesh {

// "{}" is the topic of the protocol, `SIGNED_RULES_TOPIC` for `quorvel/trust/1`.
inline constexpr std::string_view CONTROL_DOES_NOT_ANSWER_ABOUT =
    "the control plane does not answer questions about {}; it may need an update";
inline constexpr std::string_view SIGNED_RULES_TOPIC = "signed rules";
// "{}" is the answer in its debug form.
inline constexpr std::string_view UNEXPECTED_ANSWER = "unexpected answer: {}";

// Connects to the control plane on `protocol` within `limit` on the node's clock. Fails with
// kind TimedOut and `CONTROL_DOES_NOT_ANSWER_ABOUT` with `topic` when the connection does not
// stand in time, and with "connecting to the control plane <id>" around the node's failure.
boost::asio::awaitable<base::Result<transport::Connection>>
ask_control_plane_about(MeshNode node, ControlPlaneAddress control, std::string_view protocol,
                        std::string_view topic, base::Clock::duration limit);

// One question on `quorvel/trust/1`, asked as `ask_control_plane` asks it (connecting within
// `limit`, then answering within `limit` again): the answer, or the failures of
// `ask_control_plane_about`, "opening stream" around the stream's failure, the frame's failure
// of sending, "reading the control plane's answer" around that of reading, "the control plane
// does not answer" (TimedOut) when the answer does not come in time, and `ControlRefused` for
// a `Refused` answer. The connection is closed with 0 "done" however the exchange ended.
boost::asio::awaitable<base::Result<proto::TrustReply>>
ask_rules_over_trust(MeshNode node, ControlPlaneAddress control, proto::TrustRequest request,
                     base::Clock::duration limit);

// `UNEXPECTED_ANSWER` with `reply`'s debug rendering, kind InvalidData.
base::Error unexpected_trust_answer(const proto::TrustReply& reply);

} // namespace quorvel::mesh
