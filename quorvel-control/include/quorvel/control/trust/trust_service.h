#pragma once
// The signed-rules protocol's service: one question per connection.
//
//     connection  enrolled? -> slot (429 "too many connections")
//                 -> within TRUST_REQUEST_WAIT the first stream and its one request frame, at
//                 most `choose_request_limit` bytes (else 408 "idle"; an unreadable frame is
//                 logged as TRUST_REQUEST_FAILED and gets no answer)
//                 -> Watch: the watch of the rules on that stream (rules_watch.h), failures
//                 logged as TRUST_STREAM_ENDED
//                 -> any other: `handle_trust_request`; a refusal is the answer Refused
//                 -> one answer frame within ANSWER_WAIT, the send half finished, and at most
//                 TRUST_FINISH_WAIT for the peer to take it; a failure is logged as
//                 TRUST_STREAM_ENDED
//
// A second stream on the connection is never read.

#include "quorvel/control/server/control_server.h"

#include "quorvel/transport/endpoint/connection.h"
#include "quorvel/transport/endpoint/router.h"
#include "quorvel/transport/endpoint/stream.h"

#include "quorvel/proto/frame.h"
#include "quorvel/proto/signed_rules_messages.h"

#include "quorvel/crypto/endpoint_id.h"

#include "quorvel/base/error.h"
#include "quorvel/base/log.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <string_view>

namespace quorvel::control {

inline constexpr std::chrono::seconds TRUST_REQUEST_WAIT{30};
inline constexpr std::chrono::seconds TRUST_FINISH_WAIT{5};
// Request frames of those who may hand in versions, and of everyone else.
inline constexpr std::size_t LARGE_TRUST_REQUEST = std::size_t{12} * 1024 * 1024;
inline constexpr std::size_t SMALL_TRUST_REQUEST = std::size_t{64} * 1024;

// Log target of the service's info events.
inline constexpr std::string_view TRUST_LOG_TARGET = "quorvel_control::trust";
// The logger of that target, for every kind of request.
const base::log::Logger& trust_logger();
// "{}" is the error's chain.
inline constexpr std::string_view TRUST_REQUEST_FAILED = "request about signed rules failed: {}";
inline constexpr std::string_view TRUST_STREAM_ENDED = "stream about signed rules ended: {}";

// The router's handler of the signed-rules protocol.
class TrustServer final : public transport::ProtocolHandler {
public:
  explicit TrustServer(ControlServer server) : server_(std::move(server)) {}
  boost::asio::awaitable<base::Result<void>> accept(transport::Connection connection) override;

private:
  ControlServer server_;
};

// Serves one connection's one request (see above). Never fails.
boost::asio::awaitable<void> serve_trust_connection(ControlServer server,
                                                    transport::Connection connection);

// The request of a connection with the stream it came on.
struct TrustRequestStream {
  transport::SendStream send;
  transport::RecvStream recv;
  proto::TrustRequest request;
};

// Accepts the next stream of `connection` and reads one request from it with
// `read_trust_request_frame`. Fails when no stream can be accepted, else as that.
boost::asio::awaitable<base::Result<TrustRequestStream>>
read_trust_request(transport::Connection connection, std::size_t limit);

// One request frame of at most `limit` bytes (never more than the framing's own limit) from
// `recv`. Fails when the stream fails or ends inside the frame, the frame is longer, or its
// body is no request.
template <class Stream>
boost::asio::awaitable<base::Result<proto::TrustRequest>>
read_trust_request_frame(Stream& recv, std::size_t limit) {
  return proto::receive_typed_message<proto::TrustRequest>(recv, limit);
}

// LARGE_TRUST_REQUEST for an admin device, an active device or signer of the newest version of
// a signed network, a device that proved the recovery code, or a rules admin of a signed
// network; SMALL_TRUST_REQUEST for anyone else, strangers included.
boost::asio::awaitable<std::size_t> choose_request_limit(ControlServer server,
                                                         crypto::EndpointId id);

// The answer to one request; a refusal is Refused. NotEnrolled for a stranger, then by kind:
// Versions answers the rules' state; Give, Restore, Claim, Refuse, Ticket, Recover and Binding
// as their own headers say; Watch, which is no question, and Offer are refused Invalid.
boost::asio::awaitable<proto::TrustReply>
handle_trust_request(ControlServer server, crypto::EndpointId id, proto::TrustRequest request);

} // namespace quorvel::control
