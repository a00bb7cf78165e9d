// TCP connections forwarded through a real agent over loopback: 1 GiB through `quorvel/port/1`
// to a port of the machine and through `quorvel/behind/1` to a host behind it, each against one
// raw QUIC stream moving 1 GiB in the same run; and how many new connections to a host behind
// the machine, whose name the agent has in its cache, a device makes per second. The app's
// forwarded port is measured the same way from its local side: 1 GiB from a local TCP program
// through the app's forwarder and the agent to the sink, against the direct stream of
// `BM_PortForward`; and how many new local connections, 16 at once, it carries per second.
//
// The agent, the device and the TCP server each run on a thread of their own. The device
// writes the bytes (which do not compress) behind the stream's opening byte and ends its side;
// the server reads them to the end of its TCP connection and answers with their count, which
// the device checks. The host behind the machine lives in a network namespace of its own,
// joined to the agent's by a veth pair: its traffic crosses a real network stack, as the
// agent refuses to lead a peer back to the machine itself. That part needs root and iproute2.
// The connections per second are those of 16 streams at once on one forward connection, each
// stream one new TCP connection that carries a byte and its answer.

#include "loopback_agent.h"

#include "quorvel/agent/audit/audit_log.h"
#include "quorvel/agent/behind/hosts_behind.h"
#include "quorvel/agent/dispatch/agent.h"
#include "quorvel/agent/forwarding/subnet_forwarder.h"
#include "quorvel/agent/ports/port_forwarding.h"
#include "quorvel/agent/trust/trust.h"

#include "quorvel/mesh/agent_client/forward/port_forward.h"
#include "quorvel/mesh/agent_client/forward_connection.h"
#include "quorvel/mesh/node/device_key.h"
#include "quorvel/mesh/node/mesh_node.h"
#include "quorvel/mesh/testing/sample_data.h"

#include "quorvel/transport/endpoint/connection.h"
#include "quorvel/transport/endpoint/endpoint.h"
#include "quorvel/transport/lookup/memory_lookup.h"
#include "quorvel/transport/testing/endpoint_pair.h"
#include "quorvel/transport/testing/io_thread.h"
#include "quorvel/transport/testing/netns.h"
#include "quorvel/transport/testing/raw_stream.h"

#include "quorvel/proto/protocol_ids.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/ip_address.h"
#include "quorvel/base/testing/bench_ratio.h"
#include "quorvel/base/testing/temp_folder.h"

#include <benchmark/benchmark.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::agent::bench {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using transport::testing::IoThread;

constexpr auto AS_TUPLE = asio::as_tuple(asio::use_awaitable);
constexpr std::uint64_t FORWARD_BYTES = std::uint64_t{1} << 30;
constexpr std::size_t PIECE = std::size_t{1} << 20;
constexpr std::size_t SAMPLE_BYTES = std::size_t{16} << 20;
constexpr std::size_t CONNECTS = 2000;
constexpr std::size_t CONNECTS_AT_ONCE = 16;
// The pair's index keeps its namespaces and addresses apart from those of a test run.
constexpr int NAMESPACE_INDEX = 221;
constexpr const char* BEHIND_HOST = "sink.lan";

const base::Bytes& sample() {
  static const base::Bytes bytes = mesh::testing::random_bytes(SAMPLE_BYTES, 17);
  return bytes;
}

// A TCP server that reads each connection to its end and answers with the count of bytes it
// read, eight bytes little-endian, before it closes.
class CountingSink {
public:
  // Listens on `address` with a free port; the acceptor belongs to the calling thread's
  // network namespace.
  CountingSink(const asio::any_io_executor& executor, const asio::ip::address& address)
      : acceptor_(std::make_shared<tcp::acceptor>(executor, tcp::endpoint(address, 0))) {
    asio::co_spawn(executor, serve(acceptor_), asio::detached);
  }
  std::uint16_t port() const { return acceptor_->local_endpoint().port(); }
  // Call on the acceptor's thread.
  void stop() {
    boost::system::error_code ignored;
    acceptor_->close(ignored);
  }

private:
  // Holds the acceptor until it has seen the close.
  static asio::awaitable<void> serve(std::shared_ptr<tcp::acceptor> acceptor) {
    for (;;) {
      auto [error, socket] = co_await acceptor->async_accept(AS_TUPLE);
      if (error) {
        co_return;
      }
      asio::co_spawn(acceptor->get_executor(), count(std::move(socket)), asio::detached);
    }
  }

  static asio::awaitable<void> count(tcp::socket socket) {
    base::Bytes buffer(PIECE);
    std::uint64_t read = 0;
    for (;;) {
      auto [error, got] = co_await socket.async_read_some(asio::buffer(buffer), AS_TUPLE);
      read += got;
      if (error) {
        break;
      }
    }
    std::array<std::uint8_t, 8> answer{};
    for (std::size_t i = 0; i < answer.size(); ++i) {
      answer[i] = static_cast<std::uint8_t>(read >> (8 * i));
    }
    (void)co_await asio::async_write(socket, asio::buffer(answer), AS_TUPLE);
  }

  std::shared_ptr<tcp::acceptor> acceptor_;
};

// Closes the device's forward connection on its own thread.
asio::awaitable<void> close_forward(transport::Connection connection) {
  mesh::close_connection_done(std::move(connection));
  co_return;
}

// Writes `bytes` of the sample to `out`; whether all of them went.
template <class Out> asio::awaitable<bool> write_sample(Out& out, std::uint64_t bytes) {
  const base::Bytes& bytes_of = sample();
  for (std::uint64_t at = 0; at < bytes;) {
    const std::size_t offset = static_cast<std::size_t>(at % bytes_of.size());
    const auto length = static_cast<std::size_t>(
        std::min<std::uint64_t>({bytes - at, PIECE, bytes_of.size() - offset}));
    auto [error, written] =
        co_await asio::async_write(out, asio::buffer(bytes_of.data() + offset, length), AS_TUPLE);
    if (error) {
      co_return false;
    }
    at += length;
  }
  co_return true;
}

// The sink's answer: the count of bytes it read.
template <class In> asio::awaitable<std::optional<std::uint64_t>> read_count(In& in) {
  std::array<std::uint8_t, 8> answer{};
  if (auto [error, read] = co_await asio::async_read(in, asio::buffer(answer), AS_TUPLE); error) {
    co_return std::nullopt;
  }
  std::uint64_t count = 0;
  for (std::size_t i = 0; i < answer.size(); ++i) {
    count |= std::uint64_t{answer[i]} << (8 * i);
  }
  co_return count;
}

// On a new stream of `connection`: `opening`, then `bytes` of the sample; the count the server
// answered with, or none when the stream failed.
asio::awaitable<std::optional<std::uint64_t>>
send_through(transport::Connection connection, std::uint8_t opening, std::uint64_t bytes) {
  auto stream = co_await connection.open_bi();
  if (!stream) {
    co_return std::nullopt;
  }
  auto [send, recv] = std::move(*stream).split();
  if (auto [error, written] = co_await asio::async_write(send, asio::buffer(&opening, 1), AS_TUPLE);
      error) {
    co_return std::nullopt;
  }
  if (!co_await write_sample(send, bytes) || !co_await send.finish()) {
    co_return std::nullopt;
  }
  co_return co_await read_count(recv);
}

// Moves the calling thread into a network namespace and back when it goes; threads started in
// between belong to that namespace.
class InNamespace {
public:
  explicit InNamespace(const std::string& name)
      : home_(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC)) {
    joined_ = home_ >= 0 && transport::testing::join_network_namespace(name);
  }
  InNamespace(const InNamespace&) = delete;
  InNamespace& operator=(const InNamespace&) = delete;
  ~InNamespace() {
    if (home_ >= 0) {
      (void)::setns(home_, CLONE_NEWNET);
      ::close(home_);
    }
  }
  bool joined() const { return joined_; }

private:
  int home_ = -1;
  bool joined_ = false;
};

// A device and a real agent on loopback, on threads of their own; `serve` puts one forwarding
// handler of the agent on its endpoint.
struct Forwarding {
  IoThread agent_side;
  IoThread device_side;
  asio::thread_pool blocking{2};
  std::shared_ptr<transport::MemoryLookup> lookup = std::make_shared<transport::MemoryLookup>();
  const mesh::DeviceKey agent_key = *mesh::DeviceKey::generate();
  const mesh::DeviceKey device_key = *mesh::DeviceKey::generate();
  Agent agent;
  std::optional<LoopbackAgent> served;
  std::optional<mesh::MeshNode> node;
  // The forward connection, once `forward` made it.
  std::optional<transport::Connection> connection;

  // An agent that trusts the device when `trusted`.
  explicit Forwarding(bool trusted) {
    AgentSetup setup;
    if (trusted) {
      setup.local = {device_key.id()};
    }
    setup.audit = *Audit::in_memory(base::SystemClock::instance());
    setup.secret = agent_key;
    agent =
        make_agent(std::move(setup), agent_side.io.get_executor(), base::SystemClock::instance());
    auto config = transport::testing::loopback_config({});
    config.lookups = {lookup};
    auto endpoint = transport::Endpoint::bind(device_side.io.get_executor(),
                                              *device_key.transport_key(), std::move(config));
    if (endpoint) {
      node.emplace(mesh::MeshNode{mesh::NodeRuntime{device_side.io.get_executor(),
                                                    blocking.get_executor(),
                                                    &base::SystemClock::instance(),
                                                    {},
                                                    {}},
                                  {},
                                  std::move(*endpoint),
                                  lookup});
    }
  }
  ~Forwarding() {
    if (connection) {
      device_side.run(close_forward(std::move(*connection)));
    }
    if (node) {
      device_side.run(transport::testing::close_endpoint(node->endpoint));
    }
    if (served) {
      agent_side.run(served->stop());
    }
  }

  bool serve(std::string protocol, std::shared_ptr<transport::ProtocolHandler> handler) {
    served = LoopbackAgent::serve_protocol(agent_side.io.get_executor(), std::move(protocol),
                                           std::move(handler), agent_key, *lookup);
    return served && node;
  }

  // Opens the forward connection to `port` of `host` behind the machine (none: of the
  // machine); whether the agent took it.
  bool forward(std::optional<std::string> host, std::uint16_t port) {
    auto opened = device_side.run(
        mesh::open_forward_connection(*node, device_key, agent_key.id(), std::move(host), port));
    if (opened) {
      connection.emplace(std::move(*opened));
    }
    return connection.has_value();
  }

  // FORWARD_BYTES through a new stream of the connection; whether all of them arrived.
  bool move_bytes(std::uint8_t opening) {
    return device_side.run(send_through(*connection, opening, FORWARD_BYTES)) ==
           std::optional<std::uint64_t>(FORWARD_BYTES);
  }
};

void run_forwards(benchmark::State& state, Forwarding& forwarding, std::uint8_t opening) {
  for (auto _ : state) {
    if (!forwarding.move_bytes(opening)) {
      state.SkipWithError("bytes went missing");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(FORWARD_BYTES * state.iterations()));
}

asio::awaitable<void> stop_sink(CountingSink& sink) {
  sink.stop();
  co_return;
}

void BM_PortForward(benchmark::State& state) {
  (void)sample();
  IoThread server_side;
  CountingSink sink(server_side.io.get_executor(), asio::ip::address_v4::loopback());
  base::testing::TempFolder ssh;
  Forwarding forwarding(true);
  auto ports = std::make_shared<Ports>(
      PortsSetup{forwarding.agent, ssh.path(), forwarding.blocking.get_executor()},
      forwarding.agent_side.io.get_executor());
  if (!forwarding.serve(std::string(proto::PORT_PROTOCOL), ports)) {
    state.SkipWithError("binding the endpoints");
    return;
  }
  if (!forwarding.forward(std::nullopt, sink.port())) {
    state.SkipWithError("the agent did not forward the port");
  } else {
    run_forwards(state, forwarding, OPEN_TCP_CONNECTION);
  }
  server_side.run(stop_sink(sink));
}

// The app's forwarded port of the sink's port, on a trusted agent; the local programs run on
// a thread of their own.
struct AppBridge {
  IoThread server_side;
  IoThread program_side;
  CountingSink sink{server_side.io.get_executor(), asio::ip::address_v4::loopback()};
  base::testing::TempFolder ssh;
  Forwarding forwarding{true};
  std::optional<mesh::PortForward> forward;
  std::string failure;

  AppBridge() {
    auto ports = std::make_shared<Ports>(
        PortsSetup{forwarding.agent, ssh.path(), forwarding.blocking.get_executor()},
        forwarding.agent_side.io.get_executor());
    if (!forwarding.serve(std::string(proto::PORT_PROTOCOL), ports)) {
      failure = "binding the endpoints";
      return;
    }
    mesh::PortForwardRequest request;
    request.endpoint = forwarding.agent_key.id();
    request.port = sink.port();
    request.local = 0;
    auto started = forwarding.device_side.run(
        start_forward(*forwarding.node, forwarding.device_key, std::move(request)));
    if (!started) {
      failure = "starting the forward: " + started.error().chain_text();
      return;
    }
    forward.emplace(std::move(*started));
  }
  ~AppBridge() {
    if (forward) {
      forwarding.device_side.run(drop_forward(std::move(*forward)));
    }
    server_side.run(stop_sink(sink));
  }

  std::uint16_t local_port() const { return forward->local_address().port(); }

private:
  static asio::awaitable<base::Result<mesh::PortForward>>
  start_forward(mesh::MeshNode node, mesh::DeviceKey key, mesh::PortForwardRequest request) {
    co_return co_await mesh::start_port_forward(std::move(node), std::move(key),
                                                std::move(request));
  }
  // The forward is let go on the thread that runs it.
  static asio::awaitable<void> drop_forward(mesh::PortForward forward) {
    (void)forward;
    co_return;
  }
};

// A local program: connects to `port` of 127.0.0.1, writes `bytes` of the sample, ends its
// side and reads the sink's count; none when a step failed.
asio::awaitable<std::optional<std::uint64_t>> send_from_program(std::uint16_t port,
                                                                std::uint64_t bytes) {
  tcp::socket socket(co_await asio::this_coro::executor);
  if (auto [error] = co_await socket.async_connect(
          tcp::endpoint(asio::ip::address_v4::loopback(), port), AS_TUPLE);
      error) {
    co_return std::nullopt;
  }
  if (!co_await write_sample(socket, bytes)) {
    co_return std::nullopt;
  }
  boost::system::error_code shut;
  socket.shutdown(tcp::socket::shutdown_send, shut);
  if (shut) {
    co_return std::nullopt;
  }
  co_return co_await read_count(socket);
}

void BM_AppBridge(benchmark::State& state) {
  (void)sample();
  AppBridge bridge;
  if (!bridge.failure.empty()) {
    state.SkipWithError(bridge.failure.c_str());
    return;
  }
  for (auto _ : state) {
    if (bridge.program_side.run(send_from_program(bridge.local_port(), FORWARD_BYTES)) !=
        std::optional<std::uint64_t>(FORWARD_BYTES)) {
      state.SkipWithError("bytes went missing");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(FORWARD_BYTES * state.iterations()));
}

// One byte on each of `count` new local connections, one after another; how many were
// answered.
asio::awaitable<std::size_t> programs_in_turn(std::uint16_t port, std::size_t count) {
  std::size_t answered = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (co_await send_from_program(port, 1) == std::optional<std::uint64_t>(1)) {
      ++answered;
    }
  }
  co_return answered;
}

void BM_AppBridgeConnects(benchmark::State& state) {
  AppBridge bridge;
  if (!bridge.failure.empty()) {
    state.SkipWithError(bridge.failure.c_str());
    return;
  }
  for (auto _ : state) {
    std::vector<std::future<std::size_t>> workers;
    for (std::size_t i = 0; i < CONNECTS_AT_ONCE; ++i) {
      workers.push_back(asio::co_spawn(
          bridge.program_side.io,
          programs_in_turn(bridge.local_port(), CONNECTS / CONNECTS_AT_ONCE), asio::use_future));
    }
    std::size_t answered = 0;
    for (std::future<std::size_t>& worker : workers) {
      answered += worker.get();
    }
    if (answered != CONNECTS) {
      state.SkipWithError("a connection went unanswered");
      break;
    }
  }
  state.counters["connects_per_s"] = benchmark::Counter(
      static_cast<double>(CONNECTS * state.iterations()), benchmark::Counter::kIsRate);
}

// The agent's side in one namespace of a veth pair, the host behind it in the other with the
// sink; the agent finds BEHIND_HOST at the host's address.
struct Behind {
  transport::testing::NamespacePair pair{NAMESPACE_INDEX};
  std::optional<InNamespace> inside;
  std::optional<transport::testing::NamespaceThread> lan;
  std::unique_ptr<CountingSink> sink;
  std::optional<Forwarding> forwarding;
  std::shared_ptr<std::atomic<std::uint64_t>> lookups =
      std::make_shared<std::atomic<std::uint64_t>>();
  std::string failure;

  Behind() {
    if (!pair.available()) {
      failure = pair.unavailable_reason();
      return;
    }
    inside.emplace(pair.first());
    lan.emplace(pair.second());
    if (!inside->joined() || !lan->joined()) {
      failure = "joining the network namespaces";
      return;
    }
    const asio::ip::address host = asio::ip::make_address(pair.second_v4());
    sink = lan->call([&] { return std::make_unique<CountingSink>(lan->executor(), host); });
    forwarding.emplace(false);
    Agent& agent = forwarding->agent;
    (void)agent.trust->set_trust_signed(SignedGrants{});
    BehindGrant grant;
    grant.networks = {{*base::IpAddress::parse(pair.first_v4()), 24}};
    (void)agent.trust->set_trust_behind(
        {{forwarding->device_key.id(), std::make_shared<const BehindGrant>(grant)}});
    const base::IpAddress address = *base::IpAddress::parse(pair.second_v4());
    auto resolver = [address, counted = lookups](
                        const std::string& name) -> base::Result<std::vector<base::IpAddress>> {
      ++*counted;
      if (name == BEHIND_HOST) {
        return std::vector<base::IpAddress>{address};
      }
      return base::Error("Name or service not known");
    };
    auto hosts = std::make_shared<Hosts>(HostsSetup{agent, std::make_shared<Forwarder>(), resolver,
                                                    forwarding->blocking.get_executor()},
                                         forwarding->agent_side.io.get_executor());
    if (!forwarding->serve(std::string(proto::BEHIND_PROTOCOL), hosts)) {
      failure = "binding the endpoints";
      return;
    }
    if (!forwarding->forward(std::string(BEHIND_HOST), sink->port())) {
      failure = "the agent did not forward to the host behind it";
    }
  }

  ~Behind() {
    forwarding.reset();
    if (sink) {
      lan->call([this] {
        sink->stop();
        sink.reset();
      });
    }
    lan.reset();
  }
};

void BM_BehindForward(benchmark::State& state) {
  (void)sample();
  Behind behind;
  if (!behind.failure.empty()) {
    state.SkipWithError(behind.failure.c_str());
    return;
  }
  run_forwards(state, *behind.forwarding, BEHIND_OPEN_TCP);
}

// One byte on each of `count` new streams, one after another; how many were answered.
asio::awaitable<std::size_t> connect_in_turn(transport::Connection connection, std::size_t count) {
  std::size_t answered = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (co_await send_through(connection, BEHIND_OPEN_TCP, 1) == std::optional<std::uint64_t>(1)) {
      ++answered;
    }
  }
  co_return answered;
}

// CONNECTS new streams on the device's thread, CONNECTS_AT_ONCE at a time; how many were
// answered.
std::size_t connect_many(IoThread& device_side, const transport::Connection& connection) {
  std::vector<std::future<std::size_t>> workers;
  for (std::size_t i = 0; i < CONNECTS_AT_ONCE; ++i) {
    workers.push_back(asio::co_spawn(device_side.io,
                                     connect_in_turn(connection, CONNECTS / CONNECTS_AT_ONCE),
                                     asio::use_future));
  }
  std::size_t answered = 0;
  for (std::future<std::size_t>& worker : workers) {
    answered += worker.get();
  }
  return answered;
}

void BM_BehindConnects(benchmark::State& state) {
  Behind behind;
  if (!behind.failure.empty()) {
    state.SkipWithError(behind.failure.c_str());
    return;
  }
  for (auto _ : state) {
    if (connect_many(behind.forwarding->device_side, *behind.forwarding->connection) != CONNECTS) {
      state.SkipWithError("a connection went unanswered");
      break;
    }
  }
  state.counters["connects_per_s"] = benchmark::Counter(
      static_cast<double>(CONNECTS * state.iterations()), benchmark::Counter::kIsRate);
  // The answers were taken from the cache: one lookup for the forward's own question, and one
  // whenever the answer had grown older than its ten seconds.
  state.counters["system_lookups"] = static_cast<double>(behind.lookups->load());
}

void BM_ForwardRawStream(benchmark::State& state) {
  transport::testing::run_raw_stream_benchmark(state, FORWARD_BYTES, sample());
}

BENCHMARK(BM_PortForward)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BehindForward)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BehindConnects)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AppBridge)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AppBridgeConnects)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ForwardRawStream)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);

// A forwarded TCP connection's throughput over that of the bare QUIC stream.
QUORVEL_BENCH_RATIO(port_forward_vs_stream, "BM_PortForward/iterations:2/real_time",
                    "BM_ForwardRawStream/iterations:2/real_time",
                    quorvel::base::testing::RatioOf::Throughput);
QUORVEL_BENCH_RATIO(behind_forward_vs_stream, "BM_BehindForward/iterations:2/real_time",
                    "BM_ForwardRawStream/iterations:2/real_time",
                    quorvel::base::testing::RatioOf::Throughput);
// The app's forwarded port against the direct stream to the same port of the machine.
QUORVEL_BENCH_RATIO(app_bridge_vs_stream, "BM_AppBridge/iterations:2/real_time",
                    "BM_PortForward/iterations:2/real_time",
                    quorvel::base::testing::RatioOf::Throughput);
QUORVEL_BENCH_FIGURE(app_bridge_connects_per_s, "BM_AppBridgeConnects/iterations:2/real_time",
                     "connects_per_s");
QUORVEL_BENCH_FIGURE(behind_connects_per_s, "BM_BehindConnects/iterations:2/real_time",
                     "connects_per_s");

} // namespace
} // namespace quorvel::agent::bench
