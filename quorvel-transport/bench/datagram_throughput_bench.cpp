// Unreliable datagrams of an IP packet's size between two endpoints on loopback, as the
// private network carries them: a source thread offers them to the connection at a set rate
// in Mbit/s, each endpoint runs on a thread of its own. The time is from the first datagram
// offered to the last one received; bytes_per_second is what arrived.
// loss_percent counts the datagrams that never arrived, whether the sender's queue dropped
// them or they were lost after it (dropped_percent is the sender's part); a carried IP flow
// sees both as loss. The sender's congestion window and round trips at the end tell whether
// the connection's window held the datagrams back while their queue was full, and each
// endpoint thread's CPU time per datagram offered which of them ran out of time.
//
// With a second argument of 1 the receiver hands each datagram on through a socket pair to a
// thread that drains it, as the agent hands the private network's packets to its adapter's
// process: the endpoint's thread then spends a system call per datagram between reading
// packets and acknowledging them, and the round trip under load grows well past the least one
// measured while idle.

#include "quorvel/transport/endpoint/endpoint.h"
#include "quorvel/transport/testing/endpoint_pair.h"
#include "quorvel/transport/testing/io_thread.h"
#include "stream_transfer.h"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>

namespace quorvel::transport {
namespace {
namespace asio = boost::asio;
using bench::PROTOCOL;
using testing::close_endpoint;
using testing::IoThread;

using Clock = std::chrono::steady_clock;

// An IP packet of the private network's adapter (MTU 1280) with the link's few bytes.
constexpr std::size_t DATAGRAM = 1288;
constexpr std::uint64_t DATAGRAMS = 200'000;
// How often a rate-bound source offers what has come due.
constexpr std::chrono::microseconds TICK{50};
// After the last datagram offered, what still arrives comes within this.
constexpr std::chrono::milliseconds SETTLE{200};

struct Received {
  std::atomic<std::uint64_t> datagrams{0};
  std::atomic<std::uint64_t> bytes{0};
  std::atomic<Clock::rep> last{0};
};

// A socket pair whose far end a thread drains until the near end closes.
struct HandOn {
  int near = -1;
  int far = -1;
  std::thread drain;

  HandOn() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) {
      return;
    }
    near = fds[0];
    far = fds[1];
    drain = std::thread([fd = far] {
      base::Bytes buffer(65536);
      while (::recv(fd, buffer.data(), buffer.size(), 0) > 0) {
      }
    });
  }
  ~HandOn() {
    if (near >= 0) {
      ::shutdown(near, SHUT_RDWR);
      drain.join();
      ::close(near);
      ::close(far);
    }
  }
};

asio::awaitable<void> receive_datagrams(Connection connection, Received& into, int hand_on) {
  for (;;) {
    auto datagrams = co_await connection.read_datagrams(1024);
    if (!datagrams) {
      co_return;
    }
    std::uint64_t bytes = 0;
    for (const base::Bytes& datagram : *datagrams) {
      bytes += datagram.size();
      if (hand_on >= 0) {
        (void)::send(hand_on, datagram.data(), datagram.size(), MSG_NOSIGNAL);
      }
    }
    into.bytes.fetch_add(bytes, std::memory_order_relaxed);
    into.datagrams.fetch_add(datagrams->size(), std::memory_order_relaxed);
    into.last.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  }
}

void BM_QuicDatagrams(benchmark::State& state) {
  const auto offered_mbit_s = static_cast<double>(state.range(0));
  std::optional<HandOn> hand_on;
  if (state.range(1) != 0) {
    hand_on.emplace();
    if (hand_on->near < 0) {
      state.SkipWithError("making the socket pair");
      return;
    }
  }
  // Before the threads, so the receiving task, which ends with the endpoints' close, never
  // outlives what it counts into.
  Received received;
  IoThread receiver;
  IoThread sender;
  auto server = Endpoint::bind(receiver.io.get_executor(), *SecretKey::generate(),
                               testing::loopback_config({PROTOCOL}));
  auto client = Endpoint::bind(sender.io.get_executor(), *SecretKey::generate(),
                               testing::loopback_config({}));
  if (!server || !client) {
    state.SkipWithError("binding the endpoints");
    return;
  }
  auto pair = sender.run(testing::connect_pair(*client, *server, PROTOCOL));
  if (!pair) {
    state.SkipWithError("connecting the endpoints");
    return;
  }
  if (pair->client.max_datagram_size() < DATAGRAM) {
    state.SkipWithError("the connection takes no datagram of an IP packet's size");
    return;
  }
  asio::co_spawn(receiver.io,
                 receive_datagrams(pair->server, received, hand_on ? hand_on->near : -1),
                 asio::detached);

  base::Bytes datagram = bench::payload(DATAGRAM);
  std::uint64_t offered = 0;
  const double sender_cpu = testing::cpu_seconds(sender.cpu_clock());
  const double receiver_cpu = testing::cpu_seconds(receiver.cpu_clock());
  for (auto _ : state) {
    const std::uint64_t bytes_before = received.bytes.load();
    const Clock::time_point started = Clock::now();
    std::thread source([&] {
      const double per_second = offered_mbit_s * 1e6 / 8 / static_cast<double>(DATAGRAM);
      for (std::uint64_t sent = 0; sent < DATAGRAMS;) {
        const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
        const std::uint64_t due =
            std::min<std::uint64_t>(DATAGRAMS, static_cast<std::uint64_t>(elapsed * per_second));
        if (due <= sent) {
          std::this_thread::sleep_for(TICK);
          continue;
        }
        for (; sent < due; ++sent) {
          std::memcpy(datagram.data(), &sent, sizeof sent);
          (void)pair->client.send_datagram(datagram);
        }
      }
    });
    source.join();
    std::this_thread::sleep_for(SETTLE);
    const Clock::time_point last{Clock::duration{received.last.load()}};
    state.SetIterationTime(
        std::chrono::duration<double>(std::max(last, started) - started).count());
    state.SetBytesProcessed(state.bytes_processed() +
                            static_cast<std::int64_t>(received.bytes.load() - bytes_before));
    offered += DATAGRAMS;
  }
  const auto offered_count = static_cast<double>(offered);
  state.counters["sender_cpu_ns_per_datagram"] =
      (testing::cpu_seconds(sender.cpu_clock()) - sender_cpu) * 1e9 / offered_count;
  state.counters["receiver_cpu_ns_per_datagram"] =
      (testing::cpu_seconds(receiver.cpu_clock()) - receiver_cpu) * 1e9 / offered_count;
  const ConnectionStats stats = sender.run(pair->client.stats());
  state.counters["loss_percent"] =
      100.0 * (offered_count - static_cast<double>(received.datagrams.load())) / offered_count;
  state.counters["dropped_percent"] =
      100.0 * static_cast<double>(stats.datagrams_dropped) / offered_count;
  state.counters["congestion_window_KiB"] = static_cast<double>(stats.congestion_window) / 1024;
  state.counters["smoothed_rtt_us"] =
      std::chrono::duration<double, std::micro>(stats.smoothed_rtt).count();
  state.counters["min_rtt_us"] = std::chrono::duration<double, std::micro>(stats.min_rtt).count();
  sender.run(close_endpoint(*client));
  receiver.run(close_endpoint(*server));
}

BENCHMARK(BM_QuicDatagrams)
    ->ArgsProduct({{1000, 2000, 4000, 8000}, {0, 1}})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

} // namespace
} // namespace quorvel::transport
