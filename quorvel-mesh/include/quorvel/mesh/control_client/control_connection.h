#pragma once
// Connections to a device's control plane, and one request with its answer.
//
// Most of what a device asks of its control plane is one question and one answer. Each such
// question gets a fresh connection that lives for that one exchange:
//
//     device                                  control plane
//     connect on the protocol        ---->    (within the caller's time limit)
//     open one stream, request frame ---->
//                                    <----    answer frame
//     close the connection 0 "done"  ---->
//
// The caller's time limit bounds the whole question, connecting and answering together: a
// control plane that accepts the connection and then says nothing ends the question when the
// limit is up. Nothing is retried and nothing is kept between calls; two calls open two
// connections, and any number may run at once.
//
// The building blocks below (a deadline, connecting before it, answering before it) serve
// every protocol of the control plane; `connect_control_plane` and `request_once` are the
// control protocol's.

#include "quorvel/mesh/control_client/control_refused.h"
#include "quorvel/mesh/node/mesh_node.h"

#include "quorvel/transport/endpoint/connection.h"

#include "quorvel/proto/control_reply.h"
#include "quorvel/proto/control_request.h"
#include "quorvel/proto/exchange.h"
#include "quorvel/proto/protocol_ids.h"

#include "quorvel/crypto/endpoint_id.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/error.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace quorvel::mesh {

// "timed out connecting to the control plane <id>", with the id's 64-digit form.
inline constexpr std::string_view TIMED_OUT_CONNECTING_CONTROL_FORMAT =
    "timed out connecting to the control plane {}";
// The layer around a failed connection attempt, before its cause.
inline constexpr std::string_view CONNECTING_TO_CONTROL_FORMAT =
    "connecting to the control plane {}";
// The control plane took the connection but did not answer within the time limit.
inline constexpr std::string_view CONTROL_DOES_NOT_ANSWER_TEXT =
    "the control plane does not answer";
// An answer of another kind than the request asks for; "{}" is the answer's debug rendering.
inline constexpr std::string_view UNEXPECTED_RESPONSE_FORMAT = "unexpected response: {}";

// A watch carries nothing while nothing changes, and an answer may take longer than a quiet
// connection stays open: every connection to the control plane pings it this often (or at
// half the idle timeout that the two sides settled on, where that comes first).
inline constexpr std::chrono::seconds CONTROL_KEEP_ALIVE{10};

// The moment by which a question must be answered; none when the limit reaches past what
// the clock can name, which means no limit at all.
using ControlDeadline = std::optional<base::Clock::time_point>;

// `clock`'s now plus `limit`, or none when the sum would overflow.
ControlDeadline control_deadline(const base::Clock& clock, base::Clock::duration limit);

// Runs `operation` until `deadline` on `clock`. When the deadline passes first the operation
// is cancelled (what it opened is released before this returns) and the result is nullopt;
// without a deadline it simply runs. `clock` must outlive the call.
template <class T>
boost::asio::awaitable<std::optional<T>> run_until_deadline(base::Clock& clock,
                                                            ControlDeadline deadline,
                                                            boost::asio::awaitable<T> operation) {
  using namespace boost::asio::experimental::awaitable_operators;
  if (!deadline) {
    co_return co_await std::move(operation);
  }
  auto outcome = co_await (std::move(operation) || clock.wait_until(*deadline));
  if (outcome.index() == 0) {
    co_return std::move(std::get<0>(outcome));
  }
  co_return std::nullopt;
}

// Connects through `node` to `control` on `protocol` before `deadline` on the node's clock.
// nullopt when the deadline passes first (the attempt is dropped); otherwise the connection,
// or the node's failure as it is. Connects to the addresses given with `control`, or, when
// none of them reads, to those the node's lookups know for its id. The connection is kept
// alive (CONTROL_KEEP_ALIVE).
boost::asio::awaitable<std::optional<base::Result<transport::Connection>>>
connect_control_before(MeshNode node, ControlPlaneAddress control, std::string_view protocol,
                       ControlDeadline deadline);

// "connecting to the control plane <id>" around `failure`, whose causes stay beneath it.
// Every client of the control plane words a failed connection so.
base::Error control_connect_error_context_client(const crypto::EndpointId& control,
                                                 base::Error failure);

// Opens a connection on the control protocol within `limit` on the node's clock. Fails with
// kind TimedOut and "timed out connecting to the control plane <id>" when the limit passes
// first (the attempt is dropped, nothing stays open), and with
// `control_connect_error_context_client` around the node's failure otherwise.
boost::asio::awaitable<base::Result<transport::Connection>>
connect_control_plane(MeshNode node, ControlPlaneAddress control, base::Clock::duration limit);

// Runs `exchange`, one question on `connection`, until `deadline` on `clock`, then closes the
// connection with 0 "done" however it ended. Gives the exchange's result, or fails with kind
// TimedOut and "the control plane does not answer" when the deadline passes first.
template <class T>
boost::asio::awaitable<base::Result<T>>
answer_before(base::Clock& clock, ControlDeadline deadline, transport::Connection connection,
              boost::asio::awaitable<base::Result<T>> exchange) {
  auto answering = run_until_deadline(clock, deadline, std::move(exchange));
  auto answered = co_await std::move(answering);
  connection.close(proto::CLOSE_DONE.code, proto::CLOSE_DONE.reason);
  if (!answered) {
    co_return base::Error(std::string(CONTROL_DOES_NOT_ANSWER_TEXT), base::ErrorKind::TimedOut);
  }
  co_return std::move(*answered);
}

// One request on a fresh connection of the control protocol, all within `limit` on the node's
// clock: connects as `connect_control_plane` does, sends `request` (version 4) on one stream
// and reads one answer, then closes the connection with 0 "done", also when the exchange
// failed. An `Error` answer is never returned: it fails as `ControlRefused`. Other failures:
// those of connecting; "the control plane does not answer" (TimedOut) when the limit passes
// after the connection stood; "opening stream" or "reading control response" around the
// stream's failure, or the frame's failure of sending. Which answers fit the request is the
// caller's check.
boost::asio::awaitable<base::Result<proto::ControlReply>>
request_once(MeshNode node, ControlPlaneAddress control, base::Clock::duration limit,
             proto::ControlRequest request);

// "unexpected response: " and `reply`'s debug rendering (its kind and fields), kind
// InvalidData.
base::Error unexpected_response(const proto::ControlReply& reply);

// The content of `reply` when it is an `Answer` (one of `ControlReply`'s variants), else
// `unexpected_response`.
template <class Answer> base::Result<Answer> reply_of_kind(proto::ControlReply reply) {
  if (Answer* answer = std::get_if<Answer>(&reply.value)) {
    return std::move(*answer);
  }
  return unexpected_response(reply);
}

} // namespace quorvel::mesh
