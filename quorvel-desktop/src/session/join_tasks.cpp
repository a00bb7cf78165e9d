#include "quorvel/desktop/session/join_tasks.h"

#include "quorvel/desktop/session/device_description.h"

#include "quorvel/mesh/control_client/control_connection.h"
#include "quorvel/mesh/joining/join_network.h"

#include "quorvel/proto/control_reply.h"
#include "quorvel/proto/control_request.h"

#include "quorvel/base/utf8_text.h"

#include <string>
#include <utility>
#include <variant>

namespace quorvel::desktop {

namespace asio = boost::asio;

namespace {

std::string_view trimmed(std::string_view text) {
  return base::trim_white_space(text);
}

asio::awaitable<base::Result<JoinedNetwork>> join_with_key(const SessionContext& session,
                                                           const mesh::MeshNode& node,
                                                           const proto::JoinTicket& target,
                                                           std::string key) {
  if (key == EMAIL_SIGN_IN_KEY) {
    co_return base::Error(std::string(EMAIL_TICKET_TEXT), base::ErrorKind::InvalidInput);
  }
  if (key.starts_with(PEOPLE_SIGN_IN_PREFIX)) {
    co_return base::Error(std::string(SIGN_IN_NOT_IN_BUILD_TEXT), base::ErrorKind::Unsupported);
  }
  const mesh::ControlPlaneAddress control{target.control, target.control_addrs};
  proto::ControlRequest request{
      proto::ControlRequest::Join{std::move(key), device_name_and_version()}};
  auto asking = mesh::request_once(node, control, JOIN_ANSWER_LIMIT, std::move(request));
  base::Result<proto::ControlReply> answer = co_await std::move(asking);
  if (!answer) {
    co_return std::move(answer.error());
  }
  std::string network;
  if (const auto* joined = std::get_if<proto::ControlReply::Joined>(&answer->value)) {
    network = joined->network;
  }
  const mesh::JoinDevice device{session.state_folder, node, session.key, session.keeper_files};
  auto joining = mesh::join_network(device, target, std::move(*answer));
  base::Result<proto::Device> joined = co_await std::move(joining);
  if (!joined) {
    co_return std::move(joined.error());
  }
  co_return JoinedNetwork{std::move(network), std::move(*joined)};
}

} // namespace

asio::awaitable<void> join_with_ticket(SessionContext session, proto::JoinTicket target) {
  auto rebinding = rebind_node(session, target.relays);
  base::Result<mesh::MeshNode> node = co_await std::move(rebinding);
  if (!node) {
    session.state->publish_phase(SessionPhase{SessionPhase::JoinFailed{node.error().chain_text()}});
    if (session.repaint) {
      session.repaint();
    }
    co_return;
  }
  std::string key(trimmed(target.key));
  auto joining = join_with_key(session, *node, target, std::move(key));
  base::Result<JoinedNetwork> outcome = co_await std::move(joining);
  const crypto::EndpointId control = target.control;
  auto entering = enter_session(std::move(session), std::move(outcome), control);
  co_await std::move(entering);
}

} // namespace quorvel::desktop
