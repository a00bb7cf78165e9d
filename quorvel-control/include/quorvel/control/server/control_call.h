#pragma once
// What the handlers of the control protocol's requests share, and the two forms of a handler.
//
// Most kinds are questions: their handler gives the reply, or an error whose reason is the
// `proto::ControlError` to answer (an error without one is answered as a store failure,
// `store_error_to_control_error`), and the control stream writes the answer. Four kinds are
// conversations that keep the stream (`Watch`, `Login`, `EmailStart`, `LoginBrowser`): their
// handler gets both halves and writes everything itself.
//
// Each handler takes the parts of the running control plane it uses, as a struct of its own
// family, then the caller's endpoint id (the connection's remote id, which every check and
// limit keys on) and the request; the route table (control_routes.h) binds the parts.

#include "quorvel/transport/endpoint/stream.h"

#include "quorvel/proto/control_reply.h"

#include "quorvel/base/error.h"

namespace quorvel::control {

// The two halves of a conversation's stream, after its request was read.
struct ControlStream {
  transport::SendStream send;
  transport::RecvStream recv;
};

// The reply the control stream sends for an answer handler's `result`: the reply, or Error with
// the refusal (a failure without one as `store_error_to_control_error` maps it). Taken whole, so
// that a reply the caller is done with moves into the answer rather than being copied.
proto::ControlReply control_answer(base::Result<proto::ControlReply> result);

} // namespace quorvel::control
