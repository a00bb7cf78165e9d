#pragma once
// Where each kind of control request goes, from `Join` to `ReportNow`.
//
// Each service puts its handlers into the visit in control_routes.cpp, one line per kind, so
// that a kind without a route does not compile. The route hands the handler the parts of the
// running control plane that its family uses (control_call.h), and nothing else of it.

#include "quorvel/control/admin/admin_requests.h"
#include "quorvel/control/devices/device_requests.h"
#include "quorvel/control/devices/device_watch.h"
#include "quorvel/control/enrolment/join_request.h"
#include "quorvel/control/networks/connection_map_requests.h"
#include "quorvel/control/networks/settings_requests.h"
#include "quorvel/control/people/join_key_requests.h"
#include "quorvel/control/relays/relay_requests.h"
#include "quorvel/control/run_as/run_as_requests.h"
#include "quorvel/control/server/control_call.h"
#include "quorvel/control/server/control_server.h"
#include "quorvel/control/sign_in/email_sign_in.h"
#include "quorvel/control/sign_in/network_sign_in.h"
#include "quorvel/control/sign_in/sso_requests.h"

#include "quorvel/transport/endpoint/stream.h"

#include "quorvel/proto/control_reply.h"
#include "quorvel/proto/control_request.h"

#include "quorvel/crypto/endpoint_id.h"

#include "quorvel/base/error.h"

#include <boost/asio/awaitable.hpp>

#include <variant>

namespace quorvel::control {

// A question's handler with its parts taken from `server`; `server` is read only by the call.
using AnswerHandler = boost::asio::awaitable<base::Result<proto::ControlReply>> (*)(
    const ControlServer& server, crypto::EndpointId peer, proto::ControlRequest request);
// A conversation's handler, the same way.
using ConversationHandler = boost::asio::awaitable<base::Result<void>> (*)(
    const ControlServer& server, crypto::EndpointId peer, proto::ControlRequest request,
    ControlStream stream);

using ControlRoute = std::variant<AnswerHandler, ConversationHandler>;

// The parts of `server` that each family of handlers takes.
template <class Parts> Parts parts_of(const ControlServer& server);
template <> AdminRequestParts parts_of(const ControlServer& server);
template <> ConnectionMapParts parts_of(const ControlServer& server);
template <> SettingsRequestParts parts_of(const ControlServer& server);
template <> RunAsRequestParts parts_of(const ControlServer& server);
template <> RelayRequestParts parts_of(const ControlServer& server);
template <> SsoRequestParts parts_of(const ControlServer& server);
template <> EmailSignInParts parts_of(const ControlServer& server);
template <> NetworkSignInParts parts_of(const ControlServer& server);
template <> JoinRequestParts parts_of(const ControlServer& server);
template <> DeviceRequestParts parts_of(const ControlServer& server);
template <> WatchParts parts_of(const ControlServer& server);
template <> JoinKeyRequestParts parts_of(const ControlServer& server);

// The route of `request`'s kind.
ControlRoute control_route(const proto::ControlRequest& request);

} // namespace quorvel::control
