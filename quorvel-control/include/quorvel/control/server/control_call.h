#pragma once
// What the handlers of the control protocol's requests are given, and the two forms of a
// handler.
//
// Most kinds are questions: their handler gives the reply, or an error whose reason is the
// `proto::ControlError` to answer (an error without one is answered as a store failure,
// `store_error_to_control_error`), and the control stream writes the answer. Four kinds are
// conversations that keep the stream (`Watch`, `Login`, `EmailStart`, `LoginBrowser`): their
// handler gets both halves and writes everything itself.

#include "quorvel/control/server/control_server.h"

#include "quorvel/transport/stream.h"

#include "quorvel/proto/control_reply.h"
#include "quorvel/proto/control_request.h"

#include "quorvel/crypto/endpoint_id.h"

#include "quorvel/base/error.h"

#include <boost/asio/awaitable.hpp>

#include <variant>

namespace quorvel::control {

// Who asks, as every handler gets it: the shared state and the caller's endpoint id (the
// connection's remote id, which every check and limit keys on).
struct ControlCall {
  ControlServer server;
  crypto::EndpointId peer;
};

// The two halves of a conversation's stream, after its request was read.
struct ControlStream {
  transport::SendStream send;
  transport::RecvStream recv;
};

using AnswerHandler = boost::asio::awaitable<base::Result<proto::ControlReply>> (*)(
    ControlCall call, proto::ControlRequest request);
using ConversationHandler = boost::asio::awaitable<base::Result<void>> (*)(
    ControlCall call, proto::ControlRequest request, ControlStream stream);

using ControlRoute = std::variant<AnswerHandler, ConversationHandler>;

// The reply the control stream sends for an answer handler's `result`: the reply, or Error with
// the refusal (a failure without one as `store_error_to_control_error` maps it).
proto::ControlReply control_answer(const base::Result<proto::ControlReply>& result);

} // namespace quorvel::control
