// Info requests served by a real agent on loopback to 64 devices at once, each asking on its
// own connection, one request per stream as the app asks. requests_per_second counts the
// answers received per second of real time.

#include "loopback_agent.h"

#include "quorvel/agent/audit/audit_log.h"
#include "quorvel/agent/dispatch/agent.h"

#include "quorvel/mesh/agent_client/agent_connection.h"
#include "quorvel/mesh/node/device_key.h"

#include "quorvel/transport/endpoint/endpoint.h"
#include "quorvel/transport/lookup/memory_lookup.h"
#include "quorvel/transport/testing/endpoint_pair.h"
#include "quorvel/transport/testing/io_thread.h"

#include "quorvel/proto/frame.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/testing/bench_ratio.h"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <memory>
#include <vector>

namespace quorvel::agent {
namespace {

namespace asio = boost::asio;
using transport::testing::IoThread;

constexpr int PEERS = 64;
constexpr int REQUESTS_PER_PEER = 50;

AgentServices info_services() {
  AgentServices services;
  services.answer_request = [](const Agent&, crypto::EndpointId, OneAnswerRequest,
                               std::optional<std::string>) -> asio::awaitable<proto::AgentReply> {
    co_return proto::AgentReply{proto::AgentInfo{"bench", "linux", "x86_64", "0", 4, {}, {}}};
  };
  return services;
}

asio::awaitable<int> ask_many(transport::Connection connection) {
  int answered = 0;
  const proto::AgentRequest request{4, proto::AgentCommand{proto::AgentCommand::Info{}}};
  for (int i = 0; i < REQUESTS_PER_PEER; ++i) {
    auto stream = co_await mesh::open_packed_stream(connection);
    if (!stream) {
      co_return answered;
    }
    if (!co_await proto::send_typed_message(stream->send, request) ||
        !co_await stream->send.finish()) {
      co_return answered;
    }
    auto reply = co_await proto::receive_typed_message<proto::AgentReply>(stream->recv);
    if (reply) {
      ++answered;
    }
  }
  co_return answered;
}

void BM_InfoRequestsFrom64Peers(benchmark::State& state) {
  IoThread agent_side;
  std::vector<std::unique_ptr<IoThread>> peer_sides;
  auto lookup = std::make_shared<transport::MemoryLookup>();
  const mesh::DeviceKey agent_key = *mesh::DeviceKey::generate();
  std::vector<mesh::DeviceKey> keys;
  TrustedPeers local;
  for (int i = 0; i < PEERS; ++i) {
    keys.push_back(*mesh::DeviceKey::generate());
    local.insert(keys.back().id());
  }
  AgentSetup setup;
  setup.local = local;
  setup.audit = *Audit::in_memory(base::SystemClock::instance());
  setup.services = info_services();
  Agent agent =
      make_agent(std::move(setup), agent_side.io.get_executor(), base::SystemClock::instance());
  auto served = bench::LoopbackAgent::serve(agent_side.io.get_executor(), std::move(agent),
                                            agent_key, *lookup);
  if (!served) {
    state.SkipWithError("the agent did not bind");
    return;
  }
  std::vector<transport::Endpoint> peers;
  std::vector<transport::Connection> connections;
  for (int i = 0; i < PEERS; ++i) {
    peer_sides.push_back(std::make_unique<IoThread>());
    auto config = transport::testing::loopback_config({});
    config.lookups = {lookup};
    auto peer = transport::Endpoint::bind(peer_sides.back()->io.get_executor(),
                                          *keys[i].transport_key(), std::move(config));
    if (!peer) {
      state.SkipWithError("a peer did not bind");
      return;
    }
    peers.push_back(*peer);
    mesh::MeshNode node{mesh::NodeRuntime{peer_sides.back()->io.get_executor(),
                                          peer_sides.back()->io.get_executor(),
                                          &base::SystemClock::instance(),
                                          {},
                                          {}},
                        {},
                        *peer,
                        lookup};
    auto connected = asio::co_spawn(peer_sides.back()->io,
                                    transport::testing::optional_of(
                                        mesh::connect_agent(node, keys[i], agent_key.id())),
                                    asio::use_future)
                         .get();
    if (!connected || !*connected) {
      state.SkipWithError("a peer did not connect");
      return;
    }
    connections.push_back(**connected);
  }
  std::int64_t answered = 0;
  for (auto _ : state) {
    std::vector<std::future<int>> runs;
    for (int i = 0; i < PEERS; ++i) {
      runs.push_back(asio::co_spawn(peer_sides[i]->io, ask_many(connections[i]), asio::use_future));
    }
    for (auto& run : runs) {
      answered += run.get();
    }
  }
  state.counters["requests_per_second"] =
      benchmark::Counter(static_cast<double>(answered), benchmark::Counter::kIsRate);
  for (int i = 0; i < PEERS; ++i) {
    asio::co_spawn(peer_sides[i]->io, peers[i].close(), asio::use_future).get();
  }
  agent_side.run(served->stop());
}
BENCHMARK(BM_InfoRequestsFrom64Peers)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

QUORVEL_BENCH_FIGURE(info_requests_per_second, "BM_InfoRequestsFrom64Peers/iterations:3/real_time",
                     "requests_per_second");

} // namespace
} // namespace quorvel::agent
