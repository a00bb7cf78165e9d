#pragma once
// The control protocol's service: admission of each connection, one task per stream, and the
// reading, checking and routing of each stream's request.
//
//     connection  enrolled? (read once: the caller's facts) -> stranger: address bucket
//                 -> slot (429 "too many connections", also when an idle stranger's slot goes
//                 to a newcomer) -> up to STREAMS_PER_CONNECTION streams in service at once,
//                 as many as a stranger may open (a device DEVICE_PEER_STREAMS once admitted);
//                 a stranger's connection with no stream in service for STRANGER_IDLE closes
//                 (408 "idle")
//     stream      request frame within REQUEST_WAIT, at most MAX_REQUEST_FRAME bytes; a
//                 stranger's at STRANGER_MIN_BYTES_PER_PERIOD a STRANGER_RATE_PERIOD at least,
//                 else its connection closes (408 "too slow")
//                 -> unreadable: UnsupportedVersion refusal (a Refused event for a Watch)
//                 -> version not 4: UnsupportedVersion "control plane speaks version 4, got N"
//                 -> a stranger whose slot may not hold the kind (JOINING_SHARE): its
//                 connection closes (429); a kind other than a join or sign-in over the
//                 caller's request budget: Busy "too many requests"
//                 -> the kind's route (control_routes.h)
//                 -> one answer frame within ANSWER_WAIT, then the send half is finished
//
// A stream's failure is logged at info level (a stranger's at debug, counted; one stopped with
// its connection at debug, CONTROL_STREAM_STOPPED) and ends that stream only.

#include "quorvel/control/control_protocol/control_routes.h"
#include "quorvel/control/server/control_server.h"
#include "quorvel/control/server/device_checks.h"
#include "quorvel/control/server/protocol_service.h"
#include "quorvel/control/server/rate_limits.h"

#include "quorvel/transport/endpoint/connection.h"
#include "quorvel/transport/endpoint/router.h"
#include "quorvel/transport/endpoint/stream.h"

#include "quorvel/proto/control_error.h"
#include "quorvel/proto/control_reply.h"
#include "quorvel/proto/control_request.h"

#include "quorvel/crypto/endpoint_id.h"

#include "quorvel/base/bytes.h"
#include "quorvel/base/error.h"
#include "quorvel/base/overloaded.h"
#include "quorvel/base/runtime.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace quorvel::control {

inline constexpr std::size_t MAX_REQUEST_FRAME = 16384;
// "{}" is the version received.
inline constexpr std::string_view SPEAKS_VERSION = "control plane speaks version 4, got {}";
// Info event of a failed stream; "{}" is the error's chain. Field `peer`.
inline constexpr std::string_view CONTROL_STREAM_ENDED = "control stream ended: {}";
// Debug event of a stream stopped with its connection; "{}" is the error's chain. Field `peer`.
inline constexpr std::string_view CONTROL_STREAM_STOPPED =
    "control stream stopped with its connection: {}";
// A stranger's request frame brings this many bytes in every period of its read, or ends.
inline constexpr std::size_t STRANGER_MIN_BYTES_PER_PERIOD = 1024;
inline constexpr std::chrono::seconds STRANGER_RATE_PERIOD{5};
inline constexpr std::string_view TOO_SLOW_REASON = "too slow";
inline constexpr std::string_view REQUEST_TOO_SLOW = "the request came too slowly";

// How a kind of control request is metered: joins and sign-ins by limits of their own (and the
// strangers' JOINING_SHARE is kept for them), every other kind by the caller's request budget.
enum class RequestMeter { OwnLimits, Budget };

// The meter of each kind, every kind named: a kind added to the request without a meter here
// does not compile where a request is metered.
inline constexpr auto REQUEST_METER = [] {
  using R = proto::ControlRequest;
  return base::Overloaded{
      [](const base::OneOf<R::Join, R::Login, R::EmailStart, R::EmailFinish,
                           R::LoginBrowser> auto&) { return RequestMeter::OwnLimits; },
      [](const base::OneOf<R::Whoami, R::ListDevices, R::CreateJoinKey, R::RemoveDevice, R::Watch,
                           R::ListRules, R::AddRule, R::RemoveRule, R::SetTags, R::QueryAudit,
                           R::ListUsers, R::AddUser, R::RemoveUser, R::SetUserRole, R::ListKeys,
                           R::RevokeKey, R::ApproveDevice, R::ChangeSettings, R::SignedRules,
                           R::Note, R::Relays, R::SetRelays, R::RunAs, R::EditRunAs, R::RunAsReport,
                           R::RunAsSealed, R::Sso, R::SetSso, R::ConnectionMap,
                           R::ReportNow> auto&) { return RequestMeter::Budget; },
  };
}();

// Who asks on a control stream, as its connection was admitted.
struct StreamCaller {
  crypto::EndpointId id;
  CallerFacts facts;
  // A stranger's slot, which the stream is in service in and its request is counted in;
  // none for a device.
  std::optional<StrangerSlot> stranger;
  // What a stranger's stream closes when it sends too little or asks what its slot may not
  // hold; none: nothing is closed.
  std::optional<transport::Connection> connection;
};

// The router's handler of the control protocol: every connection is served by
// `serve_control_connection`.
class ControlService final : public transport::ProtocolHandler {
public:
  explicit ControlService(ControlServer server) : server_(std::move(server)) {}
  boost::asio::awaitable<base::Result<void>> accept(transport::Connection connection) override;

private:
  ControlServer server_;
};

// Serves one connection until it ends (see above). Never fails.
boost::asio::awaitable<void> serve_control_connection(ControlServer server,
                                                      transport::Connection connection);

// A request the control stream does not route: the refusal it answers, as the watch event
// Refused when the device asked for a watch.
struct StreamRefusal {
  proto::ControlError error;
  bool as_watch_event = false;
};
using ReadRequest = std::variant<proto::ControlRequest, StreamRefusal>;

// What the control stream makes of the body of a request frame: the request to route by its
// kind, or the refusal UnsupportedVersion of a body that does not decode (after the event of
// `refuse_request_from_other_version`, without a store read) or of a version other than 4
// (SPEAKS_VERSION).
ReadRequest read_control_request(const ControlServer& server, const StreamCaller& caller,
                                 base::ByteView body);

// Serves one stream (see above). Fails when the request could not be read or the answer not
// written; an answer that refuses is success.
boost::asio::awaitable<base::Result<void>>
serve_control_stream(ControlServer server, StreamCaller caller, ControlStream stream);

} // namespace quorvel::control
