#pragma once
// Endpoints on the in-memory network, where loss, reordering and time are the test's to set.

#include "quorvel/transport/endpoint/endpoint.h"

#include "quorvel/transport/testing/endpoint_pair.h"
#include "quorvel/transport/testing/fake_network.h"
#include "quorvel/transport/testing/run.h"

#include "quorvel/base/clock.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::transport::checks {

inline constexpr std::string_view FAKE_PROTOCOL = "quorvel/test/1";

inline const sys::SocketAddress SERVER_AT = *sys::SocketAddress::parse("10.0.0.1:7000");
inline const sys::SocketAddress CLIENT_AT = *sys::SocketAddress::parse("10.0.0.2:7000");

class FakeEndpoints : public ::testing::Test {
protected:
  EndpointConfig config_for(std::vector<std::string> protocols, TransportSettings settings) {
    EndpointConfig config;
    config.protocols = std::move(protocols);
    config.transport = settings;
    config.clock = clock_;
    return config;
  }
  base::Result<Endpoint> try_bind(const sys::SocketAddress& at, EndpointConfig config) {
    std::vector<std::unique_ptr<PacketSocket>> sockets;
    sockets.push_back(network_->bind(io_.get_executor(), at));
    return Endpoint::bind(io_.get_executor(), *SecretKey::generate(), std::move(config),
                          std::move(sockets));
  }
  Endpoint bind(const sys::SocketAddress& at, std::vector<std::string> protocols,
                TransportSettings settings = {}) {
    auto endpoint = try_bind(at, config_for(std::move(protocols), settings));
    EXPECT_TRUE(endpoint) << endpoint.error().chain_text();
    return std::move(*endpoint);
  }
  // The server end: serves FAKE_PROTOCOL.
  Endpoint bind_server(const sys::SocketAddress& at, TransportSettings settings = {}) {
    return bind(at, {std::string(FAKE_PROTOCOL)}, settings);
  }

  static boost::asio::awaitable<void> close_both(Endpoint a, Endpoint b) {
    co_await a.close();
    co_await b.close();
  }

  void TearDown() override {
    if (server_ && client_) {
      testing::run_in_clock_time(io_, manual_clock_, close_both(*server_, *client_));
      // Close packets on delayed links would wait for a clock that no longer moves.
      network_->discard_in_flight();
      EXPECT_TRUE(testing::drain(io_)) << "work left behind after both endpoints closed";
    }
  }

  boost::asio::io_context io_;
  std::shared_ptr<testing::FakeNetwork> network_ = testing::FakeNetwork::create(7);
  // Outlives the endpoints, whose timers wait on it.
  base::ManualClock manual_clock_;
  // The endpoints' clock: the system clock unless a test sets the manual one.
  base::Clock* clock_ = nullptr;
  std::optional<Endpoint> server_;
  std::optional<Endpoint> client_;
};

// Runs everything that is ready on `io`, including what that makes ready.
inline void settle(boost::asio::io_context& io) {
  io.restart();
  while (io.poll() > 0) {
  }
}

} // namespace quorvel::transport::checks
