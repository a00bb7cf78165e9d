// One stream moving 256 MiB between two endpoints, once through a relay and once directly
// over loopback UDP, in the same run. Each endpoint runs on a thread of its own, and so does
// the relay (plain HTTP: the relay's TLS is measured by the relay's own benchmark). Through
// the relay the endpoints' sockets lose every datagram, so nothing but the relay carries the
// connection; the direct run is an ordinary connection on loopback. bytes_per_second is the
// real-time throughput; each thread's CPU seconds and the sender's congestion window and
// round trips tell which of them held a run back. Connections are set up before the timing.
// relay_vs_direct comes from pairs of the two, taken in turns (BM_RelayStreamPairs).

#include "quorvel/transport/endpoint/endpoint.h"
#include "quorvel/transport/paths/packet_socket.h"
#include "quorvel/transport/relay/relay_map.h"
#include "quorvel/transport/relay/server/relay_server.h"
#include "quorvel/transport/testing/endpoint_pair.h"
#include "quorvel/transport/testing/relay_support.h"

#include "quorvel/transport/operations/as_tuple.h"
#include "quorvel/transport/testing/io_thread.h"
#include "stream_transfer.h"

#include "quorvel/base/testing/bench_pairs.h"
#include "quorvel/base/testing/bench_ratio.h"

#include <benchmark/benchmark.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <future>
#include <optional>
#include <vector>

namespace quorvel::transport {
namespace {
namespace asio = boost::asio;
using bench::CHUNK;
using bench::PROTOCOL;
using bench::receive_all;
using bench::send_all;
using testing::close_endpoint;
using testing::IoThread;

constexpr std::uint64_t BYTES = 256ULL << 20;

// A socket whose datagrams go nowhere and that never receives: an endpoint on it reaches its
// peers through relays only.
class SilentSocket final : public PacketSocket {
public:
  SilentSocket(asio::any_io_executor executor, sys::SocketAddress local)
      : local_(local), never_(executor) {
    never_.expires_at(asio::steady_timer::time_point::max());
  }
  sys::SocketAddress local_address() const override { return local_; }
  bool supports_segmentation() const override { return false; }
  base::Result<std::size_t> send(std::span<const sys::OutgoingDatagram> batch) override {
    return batch.size();
  }
  base::Result<void> receive(sys::ReceiveBatch&) override {
    return base::Error("nothing to receive", base::ErrorKind::WouldBlock);
  }
  asio::awaitable<base::Result<void>> wait_writable() override { co_return base::ok(); }
  asio::awaitable<base::Result<void>> wait_readable() override {
    (void)co_await never_.async_wait(AS_TUPLE);
    co_return base::Error("the socket closed", base::ErrorKind::Cancelled);
  }
  void close() override { never_.cancel(); }

private:
  sys::SocketAddress local_;
  asio::steady_timer never_;
};

asio::awaitable<base::Result<Connection>> accept_one(Endpoint server) {
  auto incoming = co_await server.accept();
  if (!incoming) {
    co_return incoming.error();
  }
  co_return co_await incoming->established();
}

// Waits until the endpoint names `relay` among its own addresses: its session is up.
asio::awaitable<base::Result<void>> wait_session(Endpoint endpoint, RelayUrl relay) {
  TransportAddresses seen = co_await endpoint.addresses();
  while (!seen.contains(relay)) {
    auto next = co_await endpoint.addresses_changed(seen);
    if (!next) {
      co_return next.error();
    }
    seen = std::move(*next);
  }
  co_return base::ok();
}

asio::awaitable<void> shut_down(RelayServer& server) {
  (void)co_await server.shutdown();
}

enum class Way { Relay, Direct };

// Two endpoints, the receiver's and the sender's, on their threads, and the connection between
// them, dialled one way.
struct Link {
  std::optional<Endpoint> server;
  std::optional<Endpoint> client;
  std::optional<Connection> dialled;
  std::optional<Connection> answered;
};

// Binds `link`'s endpoints on `receiver` and `sender` and connects them, through `relay` or
// directly; an error text when that fails.
const char* connect_link(Link& link, Way way, const testing::TestRelay& relay, IoThread& receiver,
                         IoThread& sender) {
  auto config_of = [&](std::vector<std::string> protocols) {
    EndpointConfig config = testing::loopback_config(std::move(protocols));
    if (way == Way::Relay) {
      config.relays = RelayMap({relay_config(relay.url)});
      config.resolver = relay.client_config.resolver;
    }
    return config;
  };
  auto bind = [&](IoThread& thread, EndpointConfig config) {
    if (way == Way::Direct) {
      return Endpoint::bind(thread.io.get_executor(), *SecretKey::generate(), std::move(config));
    }
    std::vector<std::unique_ptr<PacketSocket>> sockets;
    sockets.push_back(std::make_unique<SilentSocket>(
        thread.io.get_executor(),
        sys::SocketAddress{sys::IpAddress::loopback(sys::IpFamily::V4),
                           static_cast<std::uint16_t>(&thread == &sender ? 1 : 2)}));
    return Endpoint::bind(thread.io.get_executor(), *SecretKey::generate(), std::move(config),
                          std::move(sockets));
  };
  auto server = bind(receiver, config_of({PROTOCOL}));
  auto client = bind(sender, config_of({}));
  if (!server || !client) {
    return "binding the endpoints";
  }
  link.server = std::move(*server);
  link.client = std::move(*client);
  TransportAddresses addresses;
  if (way == Way::Relay) {
    if (!receiver.run(wait_session(*link.server, relay.url))) {
      return "reaching the relay";
    }
    addresses.insert(relay.url);
  } else {
    for (const sys::SocketAddress& at : link.server->local_addresses()) {
      addresses.insert(at);
    }
  }
  auto accepted =
      std::async(std::launch::async, [&] { return receiver.run(accept_one(*link.server)); });
  std::vector<std::string> protocols{PROTOCOL};
  auto dialled = sender.run(link.client->connect(link.server->id(), addresses, protocols));
  if (!dialled) {
    receiver.run(close_endpoint(*link.server)); // ends the accept
  }
  auto answered = accepted.get();
  if (!dialled || !answered) {
    return "connecting the endpoints";
  }
  link.dialled = std::move(*dialled);
  link.answered = std::move(*answered);
  return nullptr;
}

// Moves BYTES on a new stream of `link`, sender to receiver; whether all of them arrived.
bool transfer(Link& link, IoThread& receiver, IoThread& sender) {
  auto got = asio::co_spawn(receiver.io, testing::optional_of(receive_all(*link.answered, CHUNK)),
                            asio::use_future);
  auto sent = sender.run(send_all(*link.dialled, BYTES, CHUNK));
  auto received = got.get();
  return sent && received && *received && **received == BYTES;
}

void close_link(Link& link, IoThread& receiver, IoThread& sender) {
  if (link.client) {
    sender.run(close_endpoint(*link.client));
  }
  if (link.server) {
    receiver.run(close_endpoint(*link.server));
  }
}

// The threads of a run, and the relay on one of them, shut down there when the run ends (after
// the run closed its links).
class RelayRun {
public:
  RelayRun() = default;
  RelayRun(const RelayRun&) = delete;
  RelayRun& operator=(const RelayRun&) = delete;
  ~RelayRun() {
    if (relay_) {
      relay_thread.run(shut_down(*relay_->server));
    }
  }

  // Starts the relay; false, with the run skipped, when it does not start.
  bool start(benchmark::State& state) {
    auto started = testing::start_test_relay(relay_thread.io.get_executor(), {});
    if (!started) {
      state.SkipWithError("starting the relay");
      return false;
    }
    relay_.emplace(std::move(*started));
    return true;
  }
  testing::TestRelay& relay() { return *relay_; }

  IoThread relay_thread;
  IoThread receiver;
  IoThread sender;

private:
  std::optional<testing::TestRelay> relay_;
};

void stream_over(benchmark::State& state, Way way) {
  RelayRun run;
  if (!run.start(state)) {
    return;
  }
  IoThread& relay_thread = run.relay_thread;
  IoThread& receiver = run.receiver;
  IoThread& sender = run.sender;
  testing::TestRelay& relay = run.relay();
  Link link;
  if (const char* failed = connect_link(link, way, relay, receiver, sender)) {
    state.SkipWithError(failed);
    close_link(link, receiver, sender);
    return;
  }
  double sender_start = testing::cpu_seconds(sender.cpu_clock());
  double receiver_start = testing::cpu_seconds(receiver.cpu_clock());
  double relay_start = testing::cpu_seconds(relay_thread.cpu_clock());
  for (auto _ : state) {
    if (!transfer(link, receiver, sender)) {
      state.SkipWithError("the transfer failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(BYTES * state.iterations()));
  // Each thread's CPU time over the transfers, to tell which one limits.
  state.counters["sender_cpu_s"] = testing::cpu_seconds(sender.cpu_clock()) - sender_start;
  state.counters["receiver_cpu_s"] = testing::cpu_seconds(receiver.cpu_clock()) - receiver_start;
  state.counters["relay_cpu_s"] = testing::cpu_seconds(relay_thread.cpu_clock()) - relay_start;
  // The sender's window and round trips at the end: a smoothed round trip many times the
  // least one while no thread used its core says the run waited on acknowledgements (threads
  // waiting for a core, queues on the way), not on any side's CPU time.
  const ConnectionStats stats = sender.run(link.dialled->stats());
  state.counters["congestion_window_KiB"] = static_cast<double>(stats.congestion_window) / 1024;
  state.counters["smoothed_rtt_us"] =
      std::chrono::duration<double, std::micro>(stats.smoothed_rtt).count();
  state.counters["min_rtt_us"] = std::chrono::duration<double, std::micro>(stats.min_rtt).count();
  // How many of the sender's packets each packet back (nearly all acknowledgements) covered,
  // and the stream bytes each of them carried: more acknowledgements or smaller packets on one
  // way than the other cost both ends per-packet work that the bytes do not show.
  state.counters["sent_packets_per_ack"] =
      static_cast<double>(stats.tx_packets) /
      static_cast<double>(std::max<std::uint64_t>(1, stats.rx_packets));
  state.counters["stream_bytes_per_packet"] =
      static_cast<double>(BYTES * state.iterations()) /
      static_cast<double>(std::max<std::uint64_t>(1, stats.tx_packets));
  if (way == Way::Relay) {
    // Packets the relay lost at a full queue, which the connection then sends again.
    RelayServerCounters counters = relay.server->counters();
    state.counters["relay_packets"] = static_cast<double>(counters.packets_forwarded);
    state.counters["relay_dropped"] = static_cast<double>(counters.packets_dropped);
  }
  close_link(link, receiver, sender);
}

void BM_RelayStream(benchmark::State& state) {
  stream_over(state, Way::Relay);
}

void BM_DirectStream(benchmark::State& state) {
  stream_over(state, Way::Direct);
}

constexpr int PAIRS = 5;

// Pairs of transfers, one through the relay and one direct, on the same threads, right after
// each other and in turns which goes first, so that both ways of a pair meet the same load of
// the machine: a loaded machine gives the run's threads their share of it, which swings from
// one moment to the next by more than the two ways differ. relay_vs_direct is the median over
// the pairs of the relayed transfer's throughput against the direct one's, lowest_pair the
// lowest; the cpu counters are every thread's CPU time of all relayed transfers against that
// of all direct ones.
void BM_RelayStreamPairs(benchmark::State& state) {
  RelayRun run;
  if (!run.start(state)) {
    return;
  }
  IoThread& relay_thread = run.relay_thread;
  IoThread& receiver = run.receiver;
  IoThread& sender = run.sender;
  std::array<Link, 2> links; // by Way
  for (Way way : {Way::Relay, Way::Direct}) {
    if (const char* failed =
            connect_link(links[static_cast<int>(way)], way, run.relay(), receiver, sender)) {
      state.SkipWithError(failed);
      break;
    }
  }
  const auto cpu = [&] {
    return testing::cpu_seconds(sender.cpu_clock()) + testing::cpu_seconds(receiver.cpu_clock()) +
           testing::cpu_seconds(relay_thread.cpu_clock());
  };
  std::array<double, 2> cpu_seconds{};
  for (auto _ : state) {
    if (!links[0].dialled || !links[1].dialled) {
      break;
    }
    // Way 0 through the relay, way 1 direct (the order of `Way`).
    const base::testing::PairedSeconds paired =
        base::testing::measure_pairs(PAIRS, [&](int way) -> std::optional<double> {
          const double cpu_start = cpu();
          const std::optional<double> took =
              base::testing::seconds_of([&] { return transfer(links[way], receiver, sender); });
          cpu_seconds[way] += cpu() - cpu_start;
          return took;
        });
    if (paired.ratios.size() != PAIRS) {
      state.SkipWithError("the transfer failed");
      break;
    }
    base::testing::report_pairs(state, paired, "relay_vs_direct", BYTES,
                                {"relay_bytes_per_second", "direct_bytes_per_second"});
    state.counters["relay_cpu_vs_direct"] = cpu_seconds[0] / cpu_seconds[1];
  }
  for (Link& link : links) {
    close_link(link, receiver, sender);
  }
}

BENCHMARK(BM_RelayStream)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DirectStream)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK(BM_RelayStreamPairs)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// A stream's throughput through a relay over that of the same stream sent directly.
QUORVEL_BENCH_MEASURED_RATIO(relay_vs_direct, "BM_RelayStreamPairs/iterations:1/real_time",
                             "relay_vs_direct");

} // namespace
} // namespace quorvel::transport
