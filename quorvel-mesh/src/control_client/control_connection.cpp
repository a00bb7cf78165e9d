/*
 * Opens connections to the control plane and carries single requests over them, under a deadline.
 * The limit is turned into a point in time once, so that several steps can share it.
 * connect_control_before gives the raw outcome of connecting, and connection_or_failure turns it
 * into a connection or a worded error. request_once adds the exchange and makes a refusal an
 * error.
 */
#include "quorvel/mesh/control_client/control_connection.h"

#include "quorvel/proto/debug_text.h"
#include "quorvel/proto/protocol_ids.h"

#include <fmt/format.h>

#include <variant>
#include <vector>

namespace quorvel::mesh {

namespace asio = boost::asio;

namespace {

asio::awaitable<base::Result<transport::Connection>>
connect_to(MeshNode node, ControlPlaneAddress control, std::vector<std::string> protocols) {
  transport::TransportAddresses addresses = transport_addresses_of(control.addrs);
  // Without usable addresses the endpoint is given the id alone; passing an empty list would be a
  // different call.
  if (addresses.empty()) {
    co_return co_await node.endpoint.connect(control.id, std::move(protocols));
  }
  co_return co_await node.endpoint.connect(control.id, std::move(addresses), std::move(protocols));
}

} // namespace

ControlDeadline control_deadline(const base::Clock& clock, base::Clock::duration limit) {
  const base::Clock::time_point now = clock.now();
  // Tests for room before adding, since now + limit would overflow for a huge limit. If the clock
  // ended at 100 and stood at 90, a limit of 10 would give 100, while 11 would give no deadline at
  // all.
  if (limit > base::Clock::time_point::max() - now) {
    return std::nullopt;
  }
  return now + limit;
}

asio::awaitable<std::optional<base::Result<transport::Connection>>>
connect_control_before(MeshNode node, ControlPlaneAddress control, std::string_view protocol,
                       ControlDeadline deadline) {
  // Taken before `node` is moved into connect_to, after which its members must not be read.
  base::Clock& clock = *node.runtime.clock;
  std::vector<std::string> protocols = {std::string(protocol)};
  auto connecting = connect_to(std::move(node), std::move(control), std::move(protocols));
  std::optional<base::Result<transport::Connection>> connected =
      co_await run_until_deadline(clock, deadline, std::move(connecting));
  // An empty optional means that the deadline passed, and a filled one holds either a connection
  // or the reason it failed. Both levels are tested, as only a real connection can be told to keep
  // alive.
  if (connected && *connected) {
    (*connected)->keep_alive(CONTROL_KEEP_ALIVE);
  }
  co_return connected;
}

base::Error control_connect_error_context_client(const crypto::EndpointId& control,
                                                 base::Error failure) {
  return std::move(failure).context(fmt::runtime(CONNECTING_TO_CONTROL_FORMAT),
                                    control.to_string());
}

namespace {

base::Result<transport::Connection>
connection_or_failure(const crypto::EndpointId& control,
                      std::optional<base::Result<transport::Connection>> connected) {
  // This test has to come first, since the lines below look inside the optional. A timeout gets
  // its own text and the TimedOut kind, while another failure keeps its cause and gains the
  // control plane's id as context.
  if (!connected) {
    return base::Error(
        fmt::format(fmt::runtime(TIMED_OUT_CONNECTING_CONTROL_FORMAT), control.to_string()),
        base::ErrorKind::TimedOut);
  }
  if (!*connected) {
    return control_connect_error_context_client(control, std::move(connected->error()));
  }
  return std::move(**connected);
}

} // namespace

asio::awaitable<base::Result<transport::Connection>>
connect_control_plane(MeshNode node, ControlPlaneAddress control, base::Clock::duration limit) {
  // Copied before `control` is moved away, because the error text needs the id afterwards.
  const crypto::EndpointId id = control.id;
  ControlDeadline deadline = control_deadline(*node.runtime.clock, limit);
  auto connecting = connect_control_before(std::move(node), std::move(control),
                                           proto::CONTROL_PROTOCOL, deadline);
  auto connected = co_await std::move(connecting);
  co_return connection_or_failure(id, std::move(connected));
}

asio::awaitable<base::Result<proto::ControlReply>> request_once(MeshNode node,
                                                                ControlPlaneAddress control,
                                                                base::Clock::duration limit,
                                                                proto::ControlRequest request) {
  base::Clock& clock = *node.runtime.clock;
  const crypto::EndpointId id = control.id;
  // One deadline for connecting and answering together.
  ControlDeadline deadline = control_deadline(clock, limit);
  auto connecting = connect_control_before(std::move(node), std::move(control),
                                           proto::CONTROL_PROTOCOL, deadline);
  auto connected = co_await std::move(connecting);
  auto connection = connection_or_failure(id, std::move(connected));
  if (!connection) {
    co_return std::move(connection.error());
  }
  proto::ControlRequestEnvelope envelope{proto::CONTROL_REQUEST_VERSION, std::move(request)};
  // The exchange works on `connection`, which therefore has to stay in this frame until the answer
  // is in.
  auto exchange =
      proto::send_control_request<proto::ControlReply>(*connection, std::move(envelope));
  auto answering = answer_before(clock, deadline, *connection, std::move(exchange));
  auto reply = co_await std::move(answering);
  if (!reply) {
    co_return std::move(reply.error());
  }
  // Turning a refusal into an error here means that a successful result doesn't hold an Error
  // reply, so callers need to handle only one form of failure.
  if (const auto* refused = std::get_if<proto::ControlReply::Error>(&reply->value)) {
    co_return ControlRefused{refused->error}.to_error();
  }
  co_return std::move(*reply);
}

// Puts the reply's content into the message, so a mismatch can be traced from the error alone.
base::Error unexpected_response(const proto::ControlReply& reply) {
  return base::Error(
      fmt::format(fmt::runtime(UNEXPECTED_RESPONSE_FORMAT), proto::debug_text(reply.value)),
      base::ErrorKind::InvalidData);
}

} // namespace quorvel::mesh
