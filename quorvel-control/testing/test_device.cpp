#include "quorvel/control/testing/test_device.h"

#include "quorvel/mesh/mesh_node.h"
#include "quorvel/mesh/ticket_text.h"
#include "quorvel/mesh/tls_settings.h"

#include "quorvel/transport/secret_key.h"

#include "quorvel/proto/frame.h"
#include "quorvel/proto/protocol_ids.h"

#include "quorvel/crypto/ed25519.h"
#include "quorvel/crypto/ml_dsa.h"
#include "quorvel/crypto/random.h"

#include <array>
#include <cstdint>
#include <utility>

namespace quorvel::control::testing {

namespace asio = boost::asio;

inline constexpr std::string_view NOT_CONNECTED_TEXT =
    "the test device has not reached a control plane";

base::Result<TicketTarget> read_join_ticket(std::string_view text) {
  auto ticket = mesh::decode_join_ticket(text);
  if (!ticket) {
    return std::move(ticket.error());
  }
  return TicketTarget{{ticket->control, mesh::transport_addresses_of(ticket->control_addrs)},
                      std::move(ticket->key)};
}

asio::awaitable<base::Result<proto::ControlWatchEvent>> TestWatch::next() {
  std::optional<base::Result<proto::ControlWatchEvent>> item = co_await stream_.events.next();
  if (!item) {
    co_return base::Error(std::string(proto::WATCH_ENDED_TEXT), base::ErrorKind::Cancelled);
  }
  co_return std::move(*item);
}

asio::awaitable<base::Result<void>> TestWatch::report(proto::ControlWatchUpload upload) {
  co_return co_await proto::send_typed_message(stream_.uploads, upload);
}

asio::awaitable<base::Result<void>> TestWatch::report_addrs(proto::DeviceAddrs addrs) {
  proto::ControlWatchUpload upload{proto::ControlWatchUpload::Addrs{std::move(addrs)}};
  co_return co_await proto::send_typed_message(stream_.uploads, upload);
}

asio::awaitable<base::Result<void>>
TestWatch::report_audit(std::vector<proto::SignedRecord> records) {
  proto::ControlWatchUpload upload{proto::ControlWatchUpload::Audit{std::move(records)}};
  co_return co_await proto::send_typed_message(stream_.uploads, upload);
}

asio::awaitable<base::Result<void>> TestWatch::report_half(proto::Half half) {
  proto::ControlWatchUpload upload{proto::ControlWatchUpload::Half{std::move(half)}};
  co_return co_await proto::send_typed_message(stream_.uploads, upload);
}

asio::awaitable<base::Result<void>> TestWatch::finish() {
  co_return co_await stream_.uploads.finish();
}

base::Result<TestDevice> TestDevice::create(asio::any_io_executor executor) {
  // One seed for the endpoint's key and the signer, so the device signs as its endpoint id.
  std::array<std::uint8_t, 32> seed{};
  crypto::random_bytes(seed);
  auto secret = transport::SecretKey::from_bytes(seed);
  if (!secret) {
    return std::move(secret.error());
  }
  auto ed = crypto::Ed25519SecretKey::from_bytes(seed);
  if (!ed) {
    return std::move(ed.error());
  }
  std::array<std::uint8_t, crypto::ML_DSA_SEED_BYTES> pq_seed{};
  crypto::random_bytes(pq_seed);
  auto keys = std::make_unique<mesh::SigningKeys>(
      mesh::SigningKeys{std::move(*ed), crypto::ml_dsa_65_key_pair_from_seed(pq_seed)});

  transport::EndpointConfig config;
  config.bind = {{base::IpAddress::unspecified(base::IpFamily::V4), 0}};
  // The groups a device's node offers: the control plane's node takes the hybrid one only.
  config.groups = mesh::build_tls_provider(mesh::node_key_exchange_groups())->endpoint_groups();
  auto endpoint =
      transport::Endpoint::bind(std::move(executor), std::move(*secret), std::move(config));
  if (!endpoint) {
    return std::move(endpoint.error());
  }
  return TestDevice(std::move(*endpoint), std::move(keys));
}

asio::awaitable<base::Result<void>> TestDevice::reach(ControlPlaneAt at) {
  std::vector<std::string> protocols = {std::string(proto::CONTROL_PROTOCOL)};
  auto connected = co_await endpoint_.connect(at.id, std::move(at.addresses), std::move(protocols));
  if (!connected) {
    co_return std::move(connected.error());
  }
  connection_ = std::move(*connected);
  co_return base::ok();
}

asio::awaitable<base::Result<std::string>> TestDevice::reach_ticket(std::string ticket) {
  auto target = read_join_ticket(ticket);
  if (!target) {
    co_return std::move(target.error());
  }
  auto reached = co_await reach(std::move(target->at));
  if (!reached) {
    co_return std::move(reached.error());
  }
  co_return std::move(target->key);
}

base::Result<transport::Connection*> TestDevice::connection() {
  if (!connection_) {
    return base::Error(std::string(NOT_CONNECTED_TEXT), base::ErrorKind::InvalidInput);
  }
  return &*connection_;
}

asio::awaitable<base::Result<proto::ControlReply>> TestDevice::ask(proto::ControlRequest request) {
  proto::ControlRequestEnvelope envelope{proto::CONTROL_REQUEST_VERSION, std::move(request)};
  auto asking = ask(std::move(envelope));
  co_return co_await std::move(asking);
}

asio::awaitable<base::Result<proto::ControlReply>>
TestDevice::ask(proto::ControlRequestEnvelope envelope) {
  auto connection = this->connection();
  if (!connection) {
    co_return std::move(connection.error());
  }
  auto asking = proto::send_control_request<proto::ControlReply>(**connection, std::move(envelope));
  co_return co_await std::move(asking);
}

asio::awaitable<base::Result<proto::ControlReply>> TestDevice::join(std::string key,
                                                                    proto::DeviceInfo info) {
  proto::ControlRequest request{proto::ControlRequest::Join{std::move(key), std::move(info)}};
  auto asking = ask(std::move(request));
  co_return co_await std::move(asking);
}

asio::awaitable<base::Result<TestWatch>> TestDevice::watch(proto::DeviceInfo info) {
  auto connection = this->connection();
  if (!connection) {
    co_return std::move(connection.error());
  }
  // Straight in the co_await: the watch's opening makes its request outside of it.
  auto opened = co_await proto::open_control_watch(**connection, info);
  if (!opened) {
    co_return std::move(opened.error());
  }
  co_return TestWatch(std::move(*opened));
}

asio::awaitable<void> TestDevice::close() {
  if (connection_) {
    connection_->close(0, "the test device is done");
    connection_.reset();
  }
  co_await endpoint_.close();
}

} // namespace quorvel::control::testing
