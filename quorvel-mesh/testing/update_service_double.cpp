/*
 * Plays the update service from a script: each incoming connection takes one step, which says
 * whether its request is answered, ended without a reply or left hanging. Decoded requests are
 * kept for the test to read. Steps go by connection, so a device that retries on a new connection
 * moves the script on. The fixture runs this double and a device's node on one io_context with a
 * shared lookup, and at the end closes both and checks that no work remains.
 */
#include "quorvel/mesh/testing/update_service_double.h"

#include "quorvel/mesh/testing/listed_endpoint.h"

#include "quorvel/transport/addresses/transport_address.h"
#include "quorvel/transport/testing/accept_each.h"
#include "quorvel/transport/testing/endpoint_pair.h"
#include "quorvel/transport/testing/run.h"

#include "quorvel/proto/codec.h"
#include "quorvel/proto/frame.h"
#include "quorvel/proto/protocol_ids.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace quorvel::mesh::testing {

namespace asio = boost::asio;

namespace detail {
// Shared by the accept callback, the connection tasks and the double, so it outlives whichever of
// them ends first.
struct UpdateServiceState {
  // Kept here because the key itself is local to start.
  crypto::EndpointId id;
  std::vector<UpdateStep> script;
  std::vector<proto::UpdateRequest> requests;
  // Counts connections as they arrive, even those that never send a request; the count before the
  // increase picks the script's step.
  std::size_t connections = 0;
};
} // namespace detail

namespace {

using detail::UpdateServiceState;

// Serves one stream and then holds the connection until it closes. The step is taken by value, so
// the task has its own copy across its waits.
asio::awaitable<void> serve_connection(std::shared_ptr<UpdateServiceState> state,
                                       transport::Connection connection, UpdateStep step) {
  auto stream = co_await connection.accept_bi();
  if (!stream) {
    co_return;
  }
  auto halves = std::move(*stream).split();
  auto body = co_await proto::read_frame(halves.second, proto::MAX_FRAME_LEN);
  if (!body) {
    co_return;
  }
  auto request = proto::decode<proto::UpdateRequest>(*body);
  // A request that does not decode fails the test and is not recorded, but the step is still
  // carried out.
  EXPECT_TRUE(request) << request.error().chain_text();
  if (request) {
    state->requests.push_back(std::move(*request));
  }
  if (step.kind == UpdateStep::Kind::Answer) {
    // The device may have gone meanwhile (a test that ends while its update still asks): a
    // closed connection ends the answer, it is no fault of the exchange.
    auto written = co_await proto::write_frame(halves.first, *proto::encode(step.reply));
    if (!written) {
      co_return;
    }
    // These bytes follow the reply frame as they are, with no length of their own, so a test can
    // put anything behind the answer. A failed write is ignored.
    if (!step.then.empty()) {
      (void)co_await asio::async_write(halves.first, asio::buffer(step.then),
                                       asio::as_tuple(asio::use_awaitable));
    }
  }
  // Silent leaves the sending side open, so the device sees neither a reply nor an end. A step
  // that is neither Silent nor Answer ends the stream with nothing on it.
  if (step.kind != UpdateStep::Kind::Silent) {
    (void)co_await halves.first.finish();
  }
  (void)co_await connection.closed();
}

} // namespace

base::Result<UpdateServiceDouble>
UpdateServiceDouble::start(asio::any_io_executor executor,
                           std::shared_ptr<transport::MemoryLookup> lookup,
                           std::vector<UpdateStep> script) {
  // The choice of a step below takes size() - 1, which would wrap around for an empty script.
  if (script.empty()) {
    return base::Error("the update service double needs a script");
  }
  auto key = DeviceKey::generate();
  if (!key) {
    return std::move(key.error());
  }
  auto endpoint =
      bind_listed_endpoint(executor, *key, {std::string(proto::UPDATE_PROTOCOL)}, *lookup);
  if (!endpoint) {
    return std::move(endpoint.error());
  }
  auto state =
      std::make_shared<UpdateServiceState>(UpdateServiceState{key->id(), std::move(script), {}, 0});
  // Each connection follows the script's step of its number; the last step serves the rest.
  auto serve = [executor, state](transport::Connection connection) {
    // With two steps, connections 0, 1, 2 and 3 get steps 0, 1, 1 and 1.
    const std::size_t at = std::min(state->connections++, state->script.size() - 1);
    transport::testing::spawn(executor,
                              serve_connection(state, std::move(connection), state->script[at]));
  };
  transport::testing::spawn(executor, transport::testing::accept_each(*endpoint, serve));
  return UpdateServiceDouble(std::move(*endpoint), std::move(state));
}

// Gives the service's id with the endpoint's local addresses as direct ones, so a device can be
// pointed at it without the lookup.
ControlPlaneAddress UpdateServiceDouble::address() const {
  ControlPlaneAddress address{state_->id, {}};
  for (const auto& local : endpoint_.local_addresses()) {
    address.addrs.direct.push_back(local.to_string());
  }
  return address;
}

const std::vector<proto::UpdateRequest>& UpdateServiceDouble::requests() const {
  return state_->requests;
}

asio::awaitable<void> UpdateServiceDouble::close() {
  co_await endpoint_.close();
}

namespace {

transport::Endpoint bind_device(asio::io_context& io, const DeviceKey& key,
                                std::shared_ptr<transport::MemoryLookup> lookup) {
  auto config = transport::testing::loopback_config({});
  config.lookups = {std::move(lookup)};
  auto endpoint = transport::Endpoint::bind(io.get_executor(), *key.transport_key(), config);
  EXPECT_TRUE(endpoint) << endpoint.error().chain_text();
  return std::move(*endpoint);
}

} // namespace

// The node is built from io_, pool_, clock_, device_key_ and lookup_, so the class has to declare
// these before node_.
UpdateServiceFixture::UpdateServiceFixture()
    : node_{NodeRuntime{io_.get_executor(), pool_.get_executor(), &clock_, {}, {}},
            {},
            bind_device(io_, device_key_, lookup_),
            lookup_} {}

// Both endpoints are closed before the drain, so that tasks waiting on a connection can end;
// whatever still remains then fails the test.
UpdateServiceFixture::~UpdateServiceFixture() {
  close_service();
  transport::testing::run(io_, node_.endpoint.close());
  EXPECT_TRUE(transport::testing::drain(io_)) << "work left behind";
}

// Replaces a running service. Every start makes a new key, so the address changes and has to be
// read again. A failed start ends only this function: the test is marked failed but goes on
// without a service.
void UpdateServiceFixture::start_service(std::vector<UpdateStep> script) {
  close_service();
  auto started = UpdateServiceDouble::start(io_.get_executor(), lookup_, std::move(script));
  ASSERT_TRUE(started) << started.error().chain_text();
  service_.emplace(std::move(*started));
}

// Does nothing without a service, so it may be called at any time. The close must finish on io_
// before the object is destroyed.
void UpdateServiceFixture::close_service() {
  if (service_) {
    transport::testing::run(io_, service_->close());
    service_.reset();
  }
}

} // namespace quorvel::mesh::testing
