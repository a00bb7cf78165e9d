#pragma once
// A real agent for the benchmarks: served on a loopback endpoint of its own on the packed agent
// protocol (or one handler's protocol), and found by its devices through a memory lookup.

#include "quorvel/agent/dispatch/agent.h"

#include "quorvel/mesh/node/device_key.h"

#include "quorvel/transport/endpoint/endpoint.h"
#include "quorvel/transport/endpoint/router.h"
#include "quorvel/transport/lookup/memory_lookup.h"
#include "quorvel/transport/testing/endpoint_pair.h"

#include "quorvel/proto/protocol_ids.h"

#include "quorvel/base/clock.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace quorvel::agent::bench {

struct LoopbackAgent {
  transport::Endpoint endpoint;
  transport::Router router;

  // Binds the agent's endpoint with `key` on `executor`, adds its addresses to `lookup` and
  // hands its connections to `agent`; none when the endpoint does not bind.
  static std::optional<LoopbackAgent> serve(const boost::asio::any_io_executor& executor,
                                            Agent agent, const mesh::DeviceKey& key,
                                            transport::MemoryLookup& lookup) {
    return serve_protocol(executor, std::string(proto::AGENT_PACKED_PROTOCOL),
                          std::make_shared<AgentHandler>(std::move(agent)), key, lookup);
  }

  // As `serve`, with `handler` taking the connections of `protocol`.
  static std::optional<LoopbackAgent>
  serve_protocol(const boost::asio::any_io_executor& executor, std::string protocol,
                 std::shared_ptr<transport::ProtocolHandler> handler, const mesh::DeviceKey& key,
                 transport::MemoryLookup& lookup) {
    auto endpoint = transport::Endpoint::bind(executor, *key.transport_key(),
                                              transport::testing::loopback_config({protocol}));
    if (!endpoint) {
      return std::nullopt;
    }
    transport::TransportAddresses addresses;
    for (const auto& address : endpoint->local_addresses()) {
      addresses.insert(address);
    }
    lookup.add(key.id(), addresses);
    auto router =
        transport::Router::spawn(executor, *endpoint, {{std::move(protocol), std::move(handler)}},
                                 base::SystemClock::instance());
    return LoopbackAgent{std::move(*endpoint), std::move(router)};
  }

  // Ends the router's connections and closes the endpoint; runs on the agent's executor.
  boost::asio::awaitable<void> stop() {
    (void)co_await router.shutdown(std::chrono::milliseconds(1000));
    co_await endpoint.close();
  }
};

} // namespace quorvel::agent::bench
