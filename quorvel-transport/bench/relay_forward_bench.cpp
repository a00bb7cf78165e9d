// Packets a relay forwards per second on one core: a relay server on a thread of its own,
// and a sending and a receiving client on another, over loopback TCP (plain, and TLS 1.3).
// The sender keeps at most WINDOW packets of 1200 bytes (a full-size QUIC packet) ahead of
// the receiver, so the relay's queues never drop and every packet counts. items_per_second
// is the real-time rate of delivered packets; relay_packets_per_cpu_s divides the packets by
// the relay thread's CPU time (user and system), the rate one core of a relay sustains.

#include "quorvel/transport/relay/relay_client.h"
#include "quorvel/transport/relay/server/relay_server.h"
#include "quorvel/transport/testing/relay_support.h"

#include "quorvel/transport/testing/io_thread.h"

#include "quorvel/crypto/init.h"

#include <benchmark/benchmark.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <pthread.h>

#include <ctime>
#include <optional>
#include <thread>

namespace quorvel::transport {
namespace {

namespace asio = boost::asio;
using testing::cpu_seconds;
using testing::IoThread;

constexpr std::size_t PACKET = 1200;
constexpr std::uint64_t PACKETS = 200'000;
constexpr std::uint64_t WINDOW = 512;

using Bell = asio::experimental::channel<void(boost::system::error_code)>;

asio::awaitable<base::Result<void>> receive(RelayClient& to, std::uint64_t count,
                                            std::uint64_t& received, Bell& bell) {
  while (received < count) {
    auto event = co_await to.receive();
    if (!event) {
      co_return event.error();
    }
    if (std::holds_alternative<RelayPacket>(*event) && ++received % 64 == 0) {
      bell.try_send(boost::system::error_code());
    }
  }
  bell.try_send(boost::system::error_code());
  co_return base::ok();
}

asio::awaitable<base::Result<void>> send(RelayClient& from, EndpointId to, std::uint64_t count,
                                         const std::uint64_t& received, Bell& bell) {
  base::Bytes packet(PACKET, 0xa5);
  std::uint64_t sent = 0;
  while (sent < count) {
    if (sent - received >= WINDOW) {
      co_await bell.async_receive(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    auto queued = from.send(to, packet);
    if (queued) {
      ++sent;
      continue;
    }
    if (!queued.error().is(base::ErrorKind::WouldBlock)) {
      co_return queued.error();
    }
    if (auto room = co_await from.wait_writable(); !room) {
      co_return room.error();
    }
  }
  co_return base::ok();
}

// Sends `count` packets from `a` to `b` and waits until all arrived.
asio::awaitable<base::Result<void>> transfer(RelayClient& a, RelayClient& b, std::uint64_t count) {
  using namespace asio::experimental::awaitable_operators;
  Bell bell(co_await asio::this_coro::executor, 1);
  std::uint64_t received = 0;
  auto [sent, got] =
      co_await (send(a, b.id(), count, received, bell) && receive(b, count, received, bell));
  if (!sent) {
    co_return sent.error();
  }
  co_return got;
}

void forward(benchmark::State& state, testing::TestRelayTls tls) {
  (void)crypto::init_crypto();
  IoThread relay_thread;
  IoThread client_thread;
  RelayServerConfig config;
  auto relay = testing::start_test_relay(relay_thread.io.get_executor(), std::move(config), tls);
  if (!relay) {
    state.SkipWithError(relay.error().chain_text().c_str());
    return;
  }
  SecretKey a_key = *SecretKey::generate();
  SecretKey b_key = *SecretKey::generate();
  auto connect = [&](const SecretKey& key) {
    return client_thread.run(RelayClient::connect(client_thread.io.get_executor(), relay->url, key,
                                                  relay->client_config));
  };
  auto a = connect(a_key);
  auto b = connect(b_key);
  if (!a || !b) {
    state.SkipWithError("the clients did not connect");
    return;
  }
  // One round first, so that buffers and queues have grown before the timing.
  (void)client_thread.run(transfer(**a, **b, 10'000));

  clockid_t relay_cpu = relay_thread.cpu_clock();
  double cpu_start = cpu_seconds(relay_cpu);
  std::uint64_t packets = 0;
  for (auto _ : state) {
    auto moved = client_thread.run(transfer(**a, **b, PACKETS));
    if (!moved) {
      state.SkipWithError(moved.error().chain_text().c_str());
      break;
    }
    packets += PACKETS;
  }
  double cpu = cpu_seconds(relay_cpu) - cpu_start;
  state.SetItemsProcessed(static_cast<std::int64_t>(packets));
  state.SetBytesProcessed(static_cast<std::int64_t>(packets * PACKET));
  state.counters["relay_packets_per_cpu_s"] = cpu > 0 ? static_cast<double>(packets) / cpu : 0;
  state.counters["dropped"] = static_cast<double>(relay->server->counters().packets_dropped);

  a->reset();
  b->reset();
  (void)relay_thread.run(relay->server->shutdown());
}

void BM_RelayForwardPlain(benchmark::State& state) {
  forward(state, testing::TestRelayTls::Plain);
}
void BM_RelayForwardTls(benchmark::State& state) {
  forward(state, testing::TestRelayTls::Https);
}

BENCHMARK(BM_RelayForwardPlain)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RelayForwardTls)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
} // namespace quorvel::transport
