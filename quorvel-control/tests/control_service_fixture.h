#pragma once
// A control plane's node serving the control protocol over QUIC on loopback, on the test's
// store and manual clock, and client endpoints of their own keys that dial it.

#include "eventually.h"
#include "network_fixture.h"

#include "quorvel/control/control_protocol/control_service.h"
#include "quorvel/control/https/https_server.h"
#include "quorvel/control/networks/dns_server.h"
#include "quorvel/control/networks/network_server.h"
#include "quorvel/control/networks/subnet_server.h"
#include "quorvel/control/server/control_server.h"
#include "quorvel/control/trust/trust_service.h"
#include "quorvel/control/updates/update_server.h"

#include "quorvel/control/testing/release_key.h"

#include "quorvel/transport/testing/endpoint_pair.h"
#include "quorvel/transport/testing/run.h"

#include "quorvel/proto/control_error.h"
#include "quorvel/proto/control_reply.h"
#include "quorvel/proto/control_request.h"
#include "quorvel/proto/frame.h"
#include "quorvel/proto/protocol_ids.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/runtime.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace quorvel::control::testing {

// Lets whatever the server would do happen, for checks that something did not.
inline boost::asio::awaitable<void> settle() {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  timer.expires_after(std::chrono::milliseconds(200));
  co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
}

inline base::Bytes encoded(const proto::ControlRequestEnvelope& envelope) {
  return proto::encode(envelope).value();
}

// Whether the peer closed `connection` with this code and reason.
inline bool closed_with(const transport::Connection& connection, std::uint64_t code,
                        std::string_view reason) {
  auto closed = connection.close_reason();
  return closed && closed->kind == transport::CloseReason::Kind::ByPeer && closed->code == code &&
         closed->reason == reason;
}

class ControlServiceFixture : public NetworkStoreTest {
protected:
  void run(std::function<boost::asio::awaitable<void>()> scenario) {
    transport::testing::run(io_, serve(std::move(scenario)));
  }

  boost::asio::awaitable<void> serve(std::function<boost::asio::awaitable<void>()> scenario) {
    {
      ServedStore served{std::make_shared<Store>(must_open(path_)),
                         boost::asio::make_strand(pool_.get_executor())};
      control_ = co_await new_control_server(std::move(served), clock_);
      auto key = transport::SecretKey::generate().value();
      server_id_ = key.public_id();
      std::vector<std::string> protocols = {
          std::string(proto::CONTROL_PROTOCOL), std::string(proto::TRUST_PROTOCOL),
          std::string(proto::NETWORK_PROTOCOL), std::string(proto::DNS_SETTINGS_PROTOCOL),
          std::string(proto::SUBNET_PROTOCOL),  std::string(proto::UPDATE_PROTOCOL),
          std::string(proto::HTTPS_PROTOCOL)};
      transport::EndpointConfig config = transport::testing::loopback_config(protocols);
      config.transport = control_plane_transport();
      config.transport.stream_send_buffer = server_send_buffer_;
      config.transport.idle_timeout = server_idle_timeout_;
      auto bound = transport::Endpoint::bind(co_await boost::asio::this_coro::executor,
                                             std::move(key), std::move(config));
      EXPECT_TRUE(bound);
      if (!bound) {
        co_return;
      }
      server_.emplace(*bound);
      std::vector<transport::ProtocolRoute> routes;
      routes.push_back(
          {std::string(proto::CONTROL_PROTOCOL), std::make_shared<ControlService>(*control_)});
      routes.push_back(
          {std::string(proto::TRUST_PROTOCOL), std::make_shared<TrustServer>(*control_)});
      routes.push_back(
          {std::string(proto::NETWORK_PROTOCOL), std::make_shared<NetworkServer>(*control_)});
      routes.push_back(
          {std::string(proto::DNS_SETTINGS_PROTOCOL), std::make_shared<DnsServer>(*control_)});
      routes.push_back(
          {std::string(proto::SUBNET_PROTOCOL), std::make_shared<SubnetServer>(*control_)});
      routes.push_back(
          {std::string(proto::HTTPS_PROTOCOL), std::make_shared<HttpsServer>(*control_)});
      updates_ = std::make_shared<UpdateState>(
          update_parts(*control_),
          ReleaseStore(folder_.path() / UPDATES_FOLDER, testing::test_release_key().public_key()),
          pool_.get_executor());
      routes.push_back(
          {std::string(proto::UPDATE_PROTOCOL), std::make_shared<UpdateServer>(updates_)});
      router_.emplace(transport::Router::spawn(co_await boost::asio::this_coro::executor, *server_,
                                               std::move(routes), clock_));
      co_await scenario();
      connections_.clear();
      for (transport::Endpoint& client : clients_) {
        co_await client.close();
      }
      co_await router_->shutdown(std::chrono::seconds(1));
      co_await server_->close();
    }
  }

  // A node of the control plane's own serving `protocol`, on which a test serves a stream itself.
  static base::Result<transport::Endpoint> own_plane_node(boost::asio::any_io_executor executor,
                                                          std::string protocol) {
    return transport::Endpoint::bind(std::move(executor), transport::SecretKey::generate().value(),
                                     transport::testing::loopback_config({std::move(protocol)}));
  }

  // A client endpoint of its own key; `from` is the loopback address it dials from (none:
  // 127.0.0.1).
  boost::asio::awaitable<transport::Endpoint> client(std::optional<base::IpAddress> from = {}) {
    return client(transport::SecretKey::generate().value(), from);
  }
  // The same with `key`, for a device whose key also signs what it sends.
  boost::asio::awaitable<transport::Endpoint> client(transport::SecretKey key,
                                                     std::optional<base::IpAddress> from = {}) {
    transport::EndpointConfig config = transport::testing::loopback_config({});
    if (from) {
      config.bind = {{*from, 0}};
    }
    return bind_client(std::move(key), std::move(config));
  }
  // A client endpoint that grants each stream at most `window` bytes of credit: what it does not
  // read waits at the sender.
  boost::asio::awaitable<transport::Endpoint> client_with_window(std::size_t window) {
    transport::EndpointConfig config = transport::testing::loopback_config({});
    config.transport.stream_window = window;
    config.transport.max_stream_window = window;
    return bind_client(transport::SecretKey::generate().value(), std::move(config));
  }
  boost::asio::awaitable<transport::Endpoint> bind_client(transport::SecretKey key,
                                                          transport::EndpointConfig config) {
    auto bound = transport::Endpoint::bind(co_await boost::asio::this_coro::executor,
                                           std::move(key), std::move(config));
    EXPECT_TRUE(bound) << bound.error().chain_text();
    clients_.push_back(*bound);
    co_return *bound;
  }

  // `protocol` is the one the connection speaks: the control protocol unless told.
  boost::asio::awaitable<base::Result<transport::Connection>>
  connect(transport::Endpoint& client, std::string_view protocol = proto::CONTROL_PROTOCOL) {
    std::vector<sys::SocketAddress> at;
    for (const sys::SocketAddress& bound : server_->local_addresses()) {
      at.push_back({base::IpAddress::loopback(base::IpFamily::V4), bound.port});
    }
    std::vector<std::string> protocols = {std::string(protocol)};
    co_return co_await client.connect(server_id_, at, protocols);
  }

  // Enrols `client`'s key as an approved device of the office; kind "agent" for a machine,
  // "client" for a person's device.
  void enrol(const transport::Endpoint& client, const std::string& name,
             const std::string& kind = "agent") {
    add_device(client.id(), OFFICE, name, kind);
    set(client.id(), "approved = 1");
  }

  // Sends `body` as one request frame and reads one answer frame.
  static boost::asio::awaitable<base::Result<base::Bytes>>
  exchange(transport::Connection& connection, base::Bytes body) {
    auto stream = co_await connection.open_bi();
    if (!stream) {
      co_return stream.error();
    }
    auto halves = std::move(*stream).split();
    if (auto sent = co_await proto::write_frame(halves.first, body); !sent) {
      co_return sent.error();
    }
    (void)co_await halves.first.finish();
    co_return co_await proto::read_frame(halves.second, proto::MAX_FRAME_LEN);
  }

  // The reply to one request; a failure of the test when none is read.
  static boost::asio::awaitable<std::optional<proto::ControlReply>>
  ask(transport::Connection& connection, base::Bytes body) {
    auto answer = co_await exchange(connection, std::move(body));
    EXPECT_TRUE(answer) << answer.error().chain_text();
    if (!answer) {
      co_return std::nullopt;
    }
    auto reply = proto::decode<proto::ControlReply>(*answer);
    EXPECT_TRUE(reply);
    if (!reply) {
      co_return std::nullopt;
    }
    co_return std::move(*reply);
  }

  // The refusal a request is answered with; none when the answer is no refusal.
  static boost::asio::awaitable<std::optional<proto::ControlError>>
  error_answer(transport::Connection& connection, base::Bytes body) {
    std::optional<proto::ControlReply> reply = co_await ask(connection, std::move(body));
    if (!reply || !std::holds_alternative<proto::ControlReply::Error>(reply->value)) {
      co_return std::nullopt;
    }
    co_return std::get<proto::ControlReply::Error>(reply->value).error;
  }

  boost::asio::io_context io_;
  boost::asio::thread_pool pool_{1};
  base::ManualClock clock_;
  // The send buffer of each stream of the control plane's endpoint, set before `run`.
  std::size_t server_send_buffer_ = control_plane_transport().stream_send_buffer;
  // How long a connection of the control plane's endpoint stays open without a packet, set
  // before `run`.
  std::chrono::milliseconds server_idle_timeout_ = control_plane_transport().idle_timeout;
  std::optional<ControlServer> control_;
  std::shared_ptr<UpdateState> updates_;
  crypto::EndpointId server_id_;
  std::optional<transport::Endpoint> server_;
  std::optional<transport::Router> router_;
  std::vector<transport::Endpoint> clients_;
  // Connections a test keeps open until the end; closed before the clients' endpoints.
  std::vector<transport::Connection> connections_;
};

} // namespace quorvel::control::testing
