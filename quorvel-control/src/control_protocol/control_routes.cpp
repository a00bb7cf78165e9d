/*
 * Maps each kind of control request to the function that serves it. control_route looks only at
 * which alternative the request holds and returns a ControlRoute, which serve_control_stream
 * visits once the request has been read and admitted. Behind each route is a wrapper made for one
 * handler: it works out the parts type from the handler's signature, has parts_of fill that from
 * the server, and passes the request on. The route is either an answer, whose reply the caller
 * writes, or a conversation, which takes the stream over.
 */
#include "quorvel/control/control_protocol/control_routes.h"

#include "quorvel/control/control_protocol/control_service.h"

#include "quorvel/base/overloaded.h"

#include <utility>

namespace quorvel::control {
namespace {

namespace asio = boost::asio;

// The parts type that `handler` takes first.
template <class Handler> struct PartsOf;
// Matches a plain function pointer with at least one parameter and picks out the type of the
// first. Any other kind of handler finds no definition of PartsOf and fails to compile.
template <class Result, class Parts, class... Rest> struct PartsOf<Result (*)(Parts, Rest...)> {
  using type = Parts;
};

// `handler` with its family's parts of `server`; the parts are copied into its frame.
template <auto handler>
asio::awaitable<base::Result<proto::ControlReply>>
answer_with_parts(const ControlServer& server, crypto::EndpointId peer,
                  proto::ControlRequest request) {
  using Parts = typename PartsOf<decltype(handler)>::type;
  // A plain return, not co_return: the wrapper is no coroutine, so it reads `server` during this
  // call and the awaitable it hands back keeps no reference to it from here. The handler's body
  // starts when that awaitable is awaited.
  return handler(parts_of<Parts>(server), peer, std::move(request));
}

// Both halves of the stream move into the handler. serve_control_stream writes nothing after a
// conversation, so whatever the device is to read, a refusal included, has to come from the
// handler.
template <auto handler>
asio::awaitable<base::Result<void>>
converse_with_parts(const ControlServer& server, crypto::EndpointId peer,
                    proto::ControlRequest request, ControlStream stream) {
  using Parts = typename PartsOf<decltype(handler)>::type;
  return handler(parts_of<Parts>(server), peer, std::move(request), std::move(stream));
}

// The handler is a template argument, so each gets a wrapper of its own. All these wrappers share
// one signature without the parts type, which lets handlers of different families fit the same
// route type.
template <auto handler> ControlRoute answer() {
  return ControlRoute(AnswerHandler(&answer_with_parts<handler>));
}

template <auto handler> ControlRoute converse() {
  // Naming ConversationHandler settles which alternative the route holds, and so which branch
  // serve_control_stream takes. A handler that returns a ControlReply does not compile here, as
  // the wrapper's return type differs.
  return ControlRoute(ConversationHandler(&converse_with_parts<handler>));
}

} // namespace

// The template argument is deduced from the return type, so this specializes
// parts_of<AdminRequestParts>. A new family needs its own specialization like this one.
template <> AdminRequestParts parts_of(const ControlServer& server) {
  return {.store = server.store(),
          .clock = server.clock(),
          .live = server.live(),
          .identity = server.identity()};
}
// The one family here that is given no identity.
template <> ConnectionMapParts parts_of(const ControlServer& server) {
  return {.store = server.store(), .clock = server.clock(), .live = server.live()};
}
template <> SettingsRequestParts parts_of(const ControlServer& server) {
  // Designated initializers must follow the order in which the struct declares its members, so a
  // reordering there has to be repeated here.
  return {.store = server.store(),
          .clock = server.clock(),
          .live = server.live(),
          .identity = server.identity()};
}
template <> RunAsRequestParts parts_of(const ControlServer& server) {
  return {.store = server.store(),
          .clock = server.clock(),
          .live = server.live(),
          .identity = server.identity()};
}
template <> RelayRequestParts parts_of(const ControlServer& server) {
  return {.store = server.store(),
          .clock = server.clock(),
          .live = server.live(),
          .identity = server.identity()};
}
// Gets sign_in but not limits, unlike the two sign-in families below.
template <> SsoRequestParts parts_of(const ControlServer& server) {
  return {.store = server.store(),
          .clock = server.clock(),
          .live = server.live(),
          .sign_in = server.sign_in(),
          .identity = server.identity()};
}
template <> EmailSignInParts parts_of(const ControlServer& server) {
  return {.store = server.store(),
          .clock = server.clock(),
          .live = server.live(),
          .sign_in = server.sign_in(),
          .limits = server.limits(),
          .identity = server.identity()};
}
template <> NetworkSignInParts parts_of(const ControlServer& server) {
  return {.store = server.store(),
          .clock = server.clock(),
          .live = server.live(),
          .sign_in = server.sign_in(),
          .limits = server.limits(),
          .identity = server.identity()};
}
// Gets limits without sign_in, the same set of parts as WatchParts.
template <> JoinRequestParts parts_of(const ControlServer& server) {
  return {.store = server.store(),
          .clock = server.clock(),
          .live = server.live(),
          .limits = server.limits(),
          .identity = server.identity()};
}
template <> DeviceRequestParts parts_of(const ControlServer& server) {
  return {.store = server.store(),
          .clock = server.clock(),
          .live = server.live(),
          .identity = server.identity()};
}
template <> WatchParts parts_of(const ControlServer& server) {
  return {.store = server.store(),
          .clock = server.clock(),
          .live = server.live(),
          .limits = server.limits(),
          .identity = server.identity()};
}
template <> JoinKeyRequestParts parts_of(const ControlServer& server) {
  return {.store = server.store(),
          .clock = server.clock(),
          .live = server.live(),
          .identity = server.identity()};
}

// Reads the request without taking anything from it, so the caller can still move it into the
// chosen handler. It checks nothing about the caller's rights or budget.
ControlRoute control_route(const proto::ControlRequest& request) {
  using R = proto::ControlRequest;
  // The visitor has no catch-all, so a request kind added without a line here should fail to
  // compile. Alternatives are matched by type, so the order of the lines has no effect. Each
  // lambda must return the same type, which is why answer and converse both give a ControlRoute.
  // For example, Whoami yields answer_with_parts<&answer_whoami>, and answer_on_stream sends its
  // reply; Watch yields converse_with_parts<&converse_watch>, which receives the stream itself.
  // EmailStart is a conversation, while EmailFinish is a single answer.
  return std::visit(base::Overloaded{
                        [](const R::Join&) { return answer<&answer_join>(); },
                        [](const R::Whoami&) { return answer<&answer_whoami>(); },
                        [](const R::ListDevices&) { return answer<&answer_list_devices>(); },
                        [](const R::CreateJoinKey&) { return answer<&answer_create_join_key>(); },
                        [](const R::RemoveDevice&) { return answer<&answer_remove_device>(); },
                        [](const R::Watch&) { return converse<&converse_watch>(); },
                        [](const R::ListRules&) { return answer<&answer_list_rules>(); },
                        [](const R::AddRule&) { return answer<&answer_add_rule>(); },
                        [](const R::RemoveRule&) { return answer<&answer_remove_rule>(); },
                        [](const R::SetTags&) { return answer<&answer_set_tags>(); },
                        [](const R::QueryAudit&) { return answer<&answer_query_audit>(); },
                        [](const R::ListUsers&) { return answer<&answer_list_users>(); },
                        [](const R::AddUser&) { return answer<&answer_add_user>(); },
                        [](const R::RemoveUser&) { return answer<&answer_remove_user>(); },
                        [](const R::SetUserRole&) { return answer<&answer_set_user_role>(); },
                        [](const R::Login&) { return converse<&converse_login>(); },
                        [](const R::ListKeys&) { return answer<&answer_list_keys>(); },
                        [](const R::RevokeKey&) { return answer<&answer_revoke_key>(); },
                        [](const R::ApproveDevice&) { return answer<&answer_approve_device>(); },
                        [](const R::ChangeSettings&) { return answer<&answer_change_settings>(); },
                        [](const R::EmailStart&) { return converse<&converse_email_start>(); },
                        [](const R::EmailFinish&) { return answer<&answer_email_finish>(); },
                        [](const R::SignedRules&) { return answer<&answer_signed_rules>(); },
                        [](const R::Note&) { return answer<&answer_note>(); },
                        [](const R::Relays&) { return answer<&answer_relays>(); },
                        [](const R::SetRelays&) { return answer<&answer_set_relays>(); },
                        [](const R::RunAs&) { return answer<&answer_run_as>(); },
                        [](const R::EditRunAs&) { return answer<&answer_edit_run_as>(); },
                        [](const R::RunAsReport&) { return answer<&answer_run_as_report>(); },
                        [](const R::RunAsSealed&) { return answer<&answer_run_as_sealed>(); },
                        [](const R::LoginBrowser&) { return converse<&converse_login_browser>(); },
                        [](const R::Sso&) { return answer<&answer_sso>(); },
                        [](const R::SetSso&) { return answer<&answer_set_sso>(); },
                        [](const R::ConnectionMap&) { return answer<&answer_connection_map>(); },
                        [](const R::ReportNow&) { return answer<&answer_report_now>(); },
                    },
                    request.value);
}

} // namespace quorvel::control
