/*
 * Joins a network with a ticket and words the outcome for the user. Tickets that cannot be used
 * this way are refused before anything is sent; then a single join request goes to the control
 * plane, and its answer is handed to the shared join, which produces the device's record. Names
 * are escaped only when the lines are made, so the returned record holds them as received.
 */
#include "quorvel/agent/membership/join.h"

#include "quorvel/mesh/control_client/control_connection.h"
#include "quorvel/mesh/rules/ticket_text.h"

#include "quorvel/proto/control_request.h"
#include "quorvel/proto/typed_text.h"

#include "quorvel/crypto/ed25519.h"

#include "quorvel/base/escaped_text.h"

#include <fmt/format.h>

#include <utility>
#include <variant>

namespace quorvel::agent {

namespace asio = boost::asio;

asio::awaitable<base::Result<JoinedMachine>> join_network_with_ticket(mesh::JoinDevice device,
                                                                      proto::JoinTicket ticket,
                                                                      proto::DeviceInfo info,
                                                                      std::chrono::seconds limit) {
  // The trimmed copy is what gets compared and sent, so white space around the key cannot hide a
  // sign-in key from the two checks below.
  std::string key(proto::trim_white_space(ticket.key));
  if (key == mesh::EMAIL_SIGN_IN_KEY) {
    co_return base::Error(std::string(EMAIL_TICKET_REFUSED), base::ErrorKind::InvalidInput);
  }
  if (key.starts_with(mesh::NETWORK_SIGN_IN_KEY_PREFIX)) {
    co_return base::Error(std::string(PEOPLE_TICKET_REFUSED), base::ErrorKind::InvalidInput);
  }
  if (auto valid = crypto::Ed25519PublicKey::from_bytes(ticket.control.bytes()); !valid) {
    co_return std::move(valid.error()).context("{}", mesh::INVALID_CONTROL_PLANE_ID_TEXT);
  }

  const mesh::ControlPlaneAddress control{ticket.control, ticket.control_addrs};
  proto::ControlRequest request{proto::ControlRequest::Join{key, std::move(info)}};
  // Uses `device.node`, so it has to come before `device` is moved into the shared join.
  auto asking = mesh::request_once(device.node, control, limit, std::move(request));
  auto answer = co_await std::move(asking);
  if (!answer) {
    co_return std::move(answer.error());
  }
  // The network's name is the answer's; the shared join checks the answer's kind.
  std::string network;
  // The name is copied out now because the answer is moved away below. Any other kind of reply
  // leaves it empty.
  if (const auto* joined = std::get_if<proto::ControlReply::Joined>(&answer->value)) {
    network = joined->network;
  }
  auto joining = mesh::join_network(std::move(device), std::move(ticket), std::move(*answer));
  auto record = co_await std::move(joining);
  if (!record) {
    co_return std::move(record.error());
  }
  co_return JoinedMachine{std::move(network), std::move(*record)};
}

std::vector<std::string> joined_lines(const JoinedMachine& joined, bool system) {
  const std::string name = base::escape_control_chars(joined.device.name);
  std::vector<std::string> lines;
  lines.push_back(fmt::format(JOINED_LINE, base::escape_control_chars(joined.network), name));
  if (joined.device.status == proto::DeviceStatus::Pending) {
    lines.push_back(fmt::format(WAITS_FOR_ADMIN_LINE, name));
  }
  const std::string_view flag = system ? "--system " : "";
  // The flag carries its own trailing space, so the line has no gap when it is left out. It is
  // passed twice, once for each of the format's two arguments.
  lines.push_back(fmt::format(START_AGENT_LINE, flag, flag));
  return lines;
}

} // namespace quorvel::agent
