#include "quorvel/mesh/agent_client/serial/port_listing.h"

#include "quorvel/mesh/agent_client/serial/device_session.h"
#include "quorvel/mesh/halves/connection_halves.h"
#include "quorvel/mesh/pq/pq_proof.h"

#include "quorvel/transport/endpoint/connection.h"

#include "quorvel/proto/exchange.h"
#include "quorvel/proto/frame.h"
#include "quorvel/proto/protocol_ids.h"

#include "quorvel/base/overloaded.h"

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace quorvel::mesh {

namespace asio = boost::asio;
using base::Error;
using base::Result;

namespace {

using PortList = std::vector<proto::SerialPortInfo>;

bool closed_as_unauthorized(const transport::CloseReason* closed) {
  return closed != nullptr && closed->kind == transport::CloseReason::Kind::ByPeer &&
         closed->code == proto::CLOSE_UNAUTHORIZED.code;
}

bool listing_refused_by_machine(const transport::Connection& connection) {
  const std::optional<transport::CloseReason> closed = connection.close_reason();
  return closed_as_unauthorized(closed ? &*closed : nullptr);
}

Error machine_refuses_device() {
  return Error(std::string(MACHINE_REFUSES_DEVICE_TEXT), base::ErrorKind::PermissionDenied);
}

asio::awaitable<Result<transport::Connection>>
connect_for_listing(MeshNode& node, const crypto::EndpointId& machine) {
  std::vector<std::string> protocols = {std::string(proto::DEVICE_PROTOCOL)};
  asio::awaitable<Result<transport::Connection>> connecting =
      node.endpoint.connect(machine, std::move(protocols));
  std::optional<Result<transport::Connection>> connected = co_await proto::within_time_limit(
      *node.runtime.clock, DEVICE_CONNECT_LIMIT, std::move(connecting));
  if (!connected) {
    co_return Error(std::string(MACHINE_NOT_ANSWERING_TEXT), base::ErrorKind::TimedOut);
  }
  if (!*connected) {
    // A machine that does not let this device in closes as soon as the handshake is done, and
    // that close can come before the connection does.
    if (closed_as_unauthorized(connected->error().reason<transport::CloseReason>())) {
      co_return machine_refuses_device();
    }
    co_return std::move(connected->error()).context("{}", MACHINE_NOT_ANSWERING_TEXT);
  }
  co_return std::move(**connected);
}

} // namespace

asio::awaitable<Result<PortList>> list_serial_ports(MeshNode node, DeviceKey key,
                                                    crypto::EndpointId machine) {
  base::Clock& clock = *node.runtime.clock;
  Result<transport::Connection> connected = co_await connect_for_listing(node, machine);
  if (!connected) {
    co_return std::move(connected.error());
  }
  transport::Connection connection = std::move(*connected);
  // A connection the machine closed meanwhile is no failure here: opening the stream meets its
  // close reason.
  if (auto proved = co_await exchange_pq_proof(connection, key, clock); !proved) {
    co_return std::move(proved.error());
  }
  (void)register_device_connection_half(node, connection);

  // A machine that does not let this device in closes the connection with 403 once the proof
  // is in, which whichever step comes next meets: opening the stream, asking or reading.
  const auto refusal_or = [&connection](base::Error error) {
    return listing_refused_by_machine(connection) ? machine_refuses_device() : std::move(error);
  };
  Result<transport::BiStream> stream = co_await connection.open_bi();
  if (!stream) {
    co_return refusal_or(std::move(stream.error()));
  }
  auto halves = std::move(*stream).split();
  const proto::DeviceRequest request{proto::DeviceRequest::ListPorts{}};
  if (auto sent = co_await proto::send_typed_message(halves.first, request); !sent) {
    co_return refusal_or(std::move(sent.error()));
  }
  // The limit is checked on the announced length, before a buffer of it is made.
  asio::awaitable<Result<proto::DeviceAnswer>> reading =
      proto::receive_typed_message<proto::DeviceAnswer>(halves.second, proto::DEVICE_ANSWER_LIMIT);
  std::optional<Result<proto::DeviceAnswer>> answer =
      co_await proto::within_time_limit(clock, DEVICE_ANSWER_TIME_LIMIT, std::move(reading));
  if (!answer) {
    co_return Error(std::string(MACHINE_DID_NOT_ANSWER_TEXT), base::ErrorKind::TimedOut);
  }
  if (!*answer) {
    co_return refusal_or(std::move(answer->error()).context("{}", READING_MACHINE_ANSWER_TEXT));
  }
  (void)co_await halves.first.finish();
  connection.close(proto::CLOSE_DONE.code, proto::CLOSE_DONE.reason);

  using A = proto::DeviceAnswer;
  co_return std::visit(
      base::Overloaded{
          [](A::Ports& listed) -> Result<PortList> { return std::move(listed.ports); },
          [](A::Declined& refusal) -> Result<PortList> {
            return Error(std::move(refusal.text), base::ErrorKind::PermissionDenied);
          },
          [](A::Opened&) -> Result<PortList> {
            return Error(std::string(proto::MACHINE_ANSWERED_ELSE_TEXT),
                         base::ErrorKind::InvalidData);
          },
      },
      (*answer)->value);
}

} // namespace quorvel::mesh
