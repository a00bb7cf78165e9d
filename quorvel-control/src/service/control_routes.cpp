/*
 * Holds the table that maps each control request kind to its handler, where every entry currently
 * answers with the same "not served yet" error. Kinds answered by one reply return that error to
 * their caller, while kinds that hold a stream write it to the stream themselves. The table is
 * indexed by kind, so position alone ties a request to its handler.
 */
#include "quorvel/control/control_routes.h"

#include "quorvel/control/control_service.h"

#include "quorvel/proto/control_watch.h"
#include "quorvel/proto/frame.h"

#include <utility>

namespace quorvel::control {
namespace {

namespace asio = boost::asio;

proto::ControlError not_served_yet() {
  return {proto::ControlErrorCode::Internal, std::string(NOT_SERVED_YET)};
}

} // namespace

asio::awaitable<base::Result<proto::ControlReply>> answer_not_served_yet(ControlCall,
                                                                         proto::ControlRequest) {
  // The refusal travels as the error side of the result, not as a ControlReply value, so turning
  // it into a reply is left to whoever awaits this.
  co_return not_served_yet().to_error();
}

asio::awaitable<base::Result<void>>
converse_not_served_yet(ControlCall call, proto::ControlRequest request, ControlStream stream) {
  // A watch is refused with a watch event; the other kinds routed here, such as Login at index 15,
  // get an ordinary ControlReply holding the error.
  if (std::holds_alternative<proto::ControlRequest::Watch>(request.value)) {
    const proto::ControlWatchEvent refused{proto::ControlWatchEvent::Refused{not_served_yet()}};
    // The send result is kept aside because the stream is finished even after a failed send, and
    // the outcome of finishing is dropped in favour of that first result.
    base::Result<void> sent = co_await proto::send_typed_message(stream.send, refused);
    (void)co_await stream.send.finish();
    co_return sent;
  }
  proto::ControlReply answer{proto::ControlReply::Error{not_served_yet()}};
  co_return co_await send_answer_within_300s(std::move(stream.send), std::move(answer),
                                             call.server.inner->clock);
}

// The array is built once, on the first call, and lives until the program ends, so callers may
// keep the reference. Both handler forms fit the same ControlRoute type, so two swapped lines
// would still compile and send requests to the wrong handler.
const std::array<ControlRoute, CONTROL_REQUEST_KIND_COUNT>& control_routes() {
  // One line per kind, in the order of the kind indexes.
  static const std::array<ControlRoute, CONTROL_REQUEST_KIND_COUNT> routes = {
      ControlRoute(answer_not_served_yet),   // 0 Join
      ControlRoute(answer_not_served_yet),   // 1 Whoami
      ControlRoute(answer_not_served_yet),   // 2 ListDevices
      ControlRoute(answer_not_served_yet),   // 3 CreateJoinKey
      ControlRoute(answer_not_served_yet),   // 4 RemoveDevice
      ControlRoute(converse_not_served_yet), // 5 Watch
      ControlRoute(answer_not_served_yet),   // 6 ListRules
      ControlRoute(answer_not_served_yet),   // 7 AddRule
      ControlRoute(answer_not_served_yet),   // 8 RemoveRule
      ControlRoute(answer_not_served_yet),   // 9 SetTags
      ControlRoute(answer_not_served_yet),   // 10 QueryAudit
      ControlRoute(answer_not_served_yet),   // 11 ListUsers
      ControlRoute(answer_not_served_yet),   // 12 AddUser
      ControlRoute(answer_not_served_yet),   // 13 RemoveUser
      ControlRoute(answer_not_served_yet),   // 14 SetUserRole
      ControlRoute(converse_not_served_yet), // 15 Login
      ControlRoute(answer_not_served_yet),   // 16 ListKeys
      ControlRoute(answer_not_served_yet),   // 17 RevokeKey
      ControlRoute(answer_not_served_yet),   // 18 ApproveDevice
      ControlRoute(answer_not_served_yet),   // 19 ChangeSettings
      ControlRoute(converse_not_served_yet), // 20 EmailStart
      ControlRoute(answer_not_served_yet),   // 21 EmailFinish
      ControlRoute(answer_not_served_yet),   // 22 SignedRules
      ControlRoute(answer_not_served_yet),   // 23 Note
      ControlRoute(answer_not_served_yet),   // 24 Relays
      ControlRoute(answer_not_served_yet),   // 25 SetRelays
      ControlRoute(answer_not_served_yet),   // 26 RunAs
      ControlRoute(answer_not_served_yet),   // 27 EditRunAs
      ControlRoute(answer_not_served_yet),   // 28 RunAsReport
      ControlRoute(answer_not_served_yet),   // 29 RunAsSealed
      ControlRoute(converse_not_served_yet), // 30 LoginBrowser
      ControlRoute(answer_not_served_yet),   // 31 Sso
      ControlRoute(answer_not_served_yet),   // 32 SetSso
      ControlRoute(answer_not_served_yet),   // 33 ConnectionMap
      ControlRoute(answer_not_served_yet),   // 34 ReportNow
  };
  return routes;
}

} // namespace quorvel::control
