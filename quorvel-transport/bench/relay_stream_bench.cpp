// One stream moving 256 MiB between two endpoints, once through a relay and once directly
// over loopback UDP, in the same run. Each endpoint runs on a thread of its own, and so does
// the relay (plain HTTP: the relay's TLS is measured by the relay's own benchmark). Through
// the relay the endpoints' sockets lose every datagram, so nothing but the relay carries the
// connection; the direct run is an ordinary connection on loopback. bytes_per_second is the
// real-time throughput; each thread's CPU seconds and the sender's congestion window and
// round trips tell which of them held a run back. Connections are set up before the timing.

#include "quorvel/transport/endpoint.h"
#include "quorvel/transport/packet_socket.h"
#include "quorvel/transport/relay_map.h"
#include "quorvel/transport/relay_server.h"
#include "quorvel/transport/testing/endpoint_pair.h"
#include "quorvel/transport/testing/relay_support.h"

#include "quorvel/transport/as_tuple.h"
#include "quorvel/transport/testing/io_thread.h"
#include "stream_transfer.h"

#include "quorvel/base/testing/bench_ratio.h"

#include <benchmark/benchmark.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <future>
#include <optional>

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

void stream_over(benchmark::State& state, Way way) {
  IoThread relay_thread;
  IoThread receiver;
  IoThread sender;
  auto relay = testing::start_test_relay(relay_thread.io.get_executor(), {});
  if (!relay) {
    state.SkipWithError("starting the relay");
    return;
  }
  auto config_of = [&](std::vector<std::string> protocols) {
    EndpointConfig config = testing::loopback_config(std::move(protocols));
    if (way == Way::Relay) {
      config.relays = RelayMap({relay_config(relay->url)});
      config.resolver = relay->client_config.resolver;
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
    state.SkipWithError("binding the endpoints");
    return;
  }
  TransportAddresses addresses;
  if (way == Way::Relay) {
    if (!receiver.run(wait_session(*server, relay->url))) {
      state.SkipWithError("reaching the relay");
      return;
    }
    addresses.insert(relay->url);
  } else {
    for (const sys::SocketAddress& at : server->local_addresses()) {
      addresses.insert(at);
    }
  }
  auto accepted = std::async(std::launch::async, [&] { return receiver.run(accept_one(*server)); });
  std::vector<std::string> protocols{PROTOCOL};
  auto dialled = sender.run(client->connect(server->id(), addresses, protocols));
  if (!dialled) {
    receiver.run(close_endpoint(*server)); // ends the accept
  }
  auto answered = accepted.get();
  if (!dialled || !answered) {
    state.SkipWithError("connecting the endpoints");
    return;
  }
  double sender_start = testing::cpu_seconds(sender.cpu_clock());
  double receiver_start = testing::cpu_seconds(receiver.cpu_clock());
  double relay_start = testing::cpu_seconds(relay_thread.cpu_clock());
  for (auto _ : state) {
    auto got = asio::co_spawn(receiver.io, testing::optional_of(receive_all(*answered, CHUNK)),
                              asio::use_future);
    auto sent = sender.run(send_all(*dialled, BYTES, CHUNK));
    auto received = got.get();
    if (!sent || !received || !*received || **received != BYTES) {
      state.SkipWithError("the transfer failed");
      return;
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
  const ConnectionStats stats = sender.run(dialled->stats());
  state.counters["congestion_window_KiB"] = static_cast<double>(stats.congestion_window) / 1024;
  state.counters["smoothed_rtt_us"] =
      std::chrono::duration<double, std::micro>(stats.smoothed_rtt).count();
  state.counters["min_rtt_us"] = std::chrono::duration<double, std::micro>(stats.min_rtt).count();
  if (way == Way::Relay) {
    // Packets the relay lost at a full queue, which the connection then sends again.
    RelayServerCounters counters = relay->server->counters();
    state.counters["relay_packets"] = static_cast<double>(counters.packets_forwarded);
    state.counters["relay_dropped"] = static_cast<double>(counters.packets_dropped);
  }
  sender.run(close_endpoint(*client));
  receiver.run(close_endpoint(*server));
  relay_thread.run(shut_down(*relay->server));
}

void BM_RelayStream(benchmark::State& state) {
  stream_over(state, Way::Relay);
}

void BM_DirectStream(benchmark::State& state) {
  stream_over(state, Way::Direct);
}

BENCHMARK(BM_RelayStream)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DirectStream)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// A stream's throughput through a relay over that of the same stream sent directly.
QUORVEL_BENCH_RATIO(relay_vs_direct, "BM_RelayStream/iterations:1/real_time",
                    "BM_DirectStream/iterations:1/real_time", base::testing::RatioOf::Throughput);

} // namespace
} // namespace quorvel::transport
