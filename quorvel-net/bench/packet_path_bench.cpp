// Packets per second through the server's whole packet path, against a bare read-write loop
// on the same TUN device, each in a network namespace of its own. A program's UDP socket keeps
// a window of datagrams in flight to a peer address of the private network:
//
//     server:  socket -> TUN -> pump -> outbox -> session's writing half -> pipe -> client
//              client swaps the addresses -> pipe -> session's reading half -> admission
//              -> TUN -> socket
//     bare:    socket -> TUN -> read, swap the addresses, write -> TUN -> socket
//
// packets_per_second counts the answers that reach the socket. Swapping the addresses and the
// ports of a UDP packet keeps both of its checksums valid.

#include "quorvel/net/network/callers/connection/caller_connection.h"
#include "quorvel/net/network/packets/adapter_pump.h"
#include "quorvel/net/network/packets/client_packets.h"
#include "quorvel/net/network/packets/tun_adapter_handle.h"

#include "quorvel/sys/local_pipe.h"
#include "quorvel/sys/tun_adapter.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/runtime.h"
#include "quorvel/base/testing/bench_ratio.h"

#include <benchmark/benchmark.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::net {
namespace {
namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr std::size_t ANSWERS = 200000;
constexpr int WINDOW = 128;
constexpr int IO_THREADS = 2;
constexpr std::size_t PAYLOAD = 512;
constexpr std::chrono::seconds LONGEST_RUN{10};
constexpr const char* OWN = "198.18.16.7";
constexpr const char* PEER = "198.18.16.9";

enum class Path { Server, BareTun };

void swap_udp_ends(std::uint8_t* packet) {
  std::swap_ranges(packet + 12, packet + 16, packet + 16);
  std::swap_ranges(packet + 20, packet + 22, packet + 22);
}

// The program's side: answers per second that come back, with the window kept full.
double answers_per_second() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in own{};
  own.sin_family = AF_INET;
  own.sin_port = htons(5000);
  ::inet_pton(AF_INET, OWN, &own.sin_addr);
  sockaddr_in peer = own;
  peer.sin_port = htons(4000);
  ::inet_pton(AF_INET, PEER, &peer.sin_addr);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&own), sizeof own) != 0 ||
      ::connect(fd, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) != 0) {
    ::close(fd);
    return 0;
  }
  const timeval wait{0, 100000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  const std::vector<char> payload(PAYLOAD, 'p');
  std::array<char, 2048> answer{};
  auto fill_window = [&] {
    for (int i = 0; i < WINDOW; ++i) {
      (void)::send(fd, payload.data(), payload.size(), 0);
    }
  };
  const auto started = std::chrono::steady_clock::now();
  std::size_t answers = 0;
  fill_window();
  while (answers < ANSWERS && std::chrono::steady_clock::now() - started < LONGEST_RUN) {
    if (::recv(fd, answer.data(), answer.size(), 0) > 0) {
      ++answers;
      (void)::send(fd, payload.data(), payload.size(), 0);
    } else {
      fill_window(); // what was lost on the way is sent again
    }
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
  ::close(fd);
  return static_cast<double>(answers) / took.count();
}

// The packet client: every packet frame comes back with its ends swapped, as the network
// service's peers would answer.
void answer_frames(sys::LocalStream& pipe) {
  std::vector<std::uint8_t> in(1 << 16);
  std::vector<std::uint8_t> out;
  std::size_t held = 0;
  for (;;) {
    boost::system::error_code error;
    const std::size_t got = pipe.read_some(asio::buffer(in.data() + held, in.size() - held), error);
    if (error) {
      return;
    }
    held += got;
    out.clear();
    std::size_t at = 0;
    while (held - at >= 3) {
      const std::size_t length = std::size_t{in[at]} << 8 | in[at + 1];
      if (held - at < 3 + length) {
        break;
      }
      if (in[at + 2] == 0 && length >= 28) {
        std::uint8_t* packet = in.data() + at + 3;
        swap_udp_ends(packet);
        out.insert(out.end(), in.begin() + static_cast<std::ptrdiff_t>(at),
                   in.begin() + static_cast<std::ptrdiff_t>(at + 3 + length));
      }
      at += 3 + length;
    }
    std::copy(in.begin() + static_cast<std::ptrdiff_t>(at),
              in.begin() + static_cast<std::ptrdiff_t>(held), in.begin());
    held -= at;
    if (!out.empty()) {
      asio::write(pipe, asio::buffer(out), error);
      if (error) {
        return;
      }
    }
  }
}

asio::awaitable<base::Result<void>> bare_loop(std::shared_ptr<sys::TunAdapter> adapter) {
  std::vector<std::uint8_t> buffer(ADAPTER_READ_BUFFER);
  for (;;) {
    base::Result<std::size_t> got = co_await adapter->read_packet(buffer);
    if (!got) {
      co_return std::move(got.error());
    }
    if (*got >= 28 && buffer[0] == 0x45 && buffer[9] == 17) {
      swap_udp_ends(buffer.data());
      (void)adapter->try_write_packet(base::ByteView(buffer.data(), *got));
    }
  }
}

// The server's path for one caller, from its introduction on.
double through_the_server(asio::io_context& io, std::shared_ptr<sys::TunAdapter> tun) {
  base::SystemClock& clock = base::SystemClock::instance();
  auto shared = std::make_shared<SharedAdapterState>();
  std::shared_ptr<AdapterHandle> adapter = tun_adapter_handle(std::move(tun));
  shared->adapter = adapter;
  OwnerInbox inbox;
  ClientPackets packets(shared, clock);
  sys::LocalStream client(io);
  sys::LocalStream served(io);
  asio::local::connect_pair(client, served);
  // The session uses what lives here until it ended.
  std::promise<void> session_ended;
  base::spawn(
      io.get_executor(), "caller",
      serve_caller(served, CallerConnection{1, true}, CallerServices{inbox, packets, clock}),
      [&session_ended](base::Result<void>) { session_ended.set_value(); });
  // Introduction {version 3, Client}, then its Version answer.
  const std::array<std::uint8_t, 6> introduction{0x00, 0x03, 0x01, 0x00, 0x03, 0x01};
  asio::write(client, asio::buffer(introduction));
  std::array<std::uint8_t, 5> version{};
  asio::read(client, asio::buffer(version));
  std::optional<OutboxSender> outbox;
  for (int tries = 0; !outbox && tries < 1000; ++tries) {
    if (std::optional<OwnerMessage> message = inbox.try_receive()) {
      if (auto* connected = std::get_if<OwnerMessage::Connected>(&message->value)) {
        outbox = connected->outbox;
      }
    } else {
      std::this_thread::sleep_for(1ms);
    }
  }
  boost::system::error_code ignored;
  if (!outbox) {
    client.shutdown(asio::socket_base::shutdown_both, ignored);
    session_ended.get_future().wait();
    return 0;
  }
  CallerView view;
  view.caller = 1;
  view.own_ipv4 = *base::IpAddress::parse(OWN)->v4();
  view.own_ipv6 = *base::IpAddress::parse("fd12:3456:789a::7")->v6();
  view.ipv6_prefix = *base::IpAddress::parse("fd12:3456:789a::")->v6();
  view.packet_table = std::make_shared<PacketTable>();
  view.outbox = outbox;
  {
    std::unique_lock lock(shared->mu);
    shared->views.push_back(view);
  }
  AdapterPumps pumps(io.get_executor(), inbox, clock);
  std::unique_ptr<RunningPump> pump = pumps.start(shared, adapter, 1);
  std::thread answering([&client] { answer_frames(client); });
  const double rate = answers_per_second();
  pump->stop();
  client.shutdown(asio::socket_base::shutdown_both, ignored);
  answering.join();
  session_ended.get_future().wait();
  {
    std::unique_lock lock(shared->mu);
    shared->views.clear();
    shared->adapter.reset();
  }
  return rate;
}

// Answers per second on one path, in a network namespace made for it; none when the system
// cannot give one (no root, no TUN device).
std::optional<double> measure(Path path) {
  std::optional<double> rate;
  std::thread worker([&] {
    if (::unshare(CLONE_NEWNET) != 0 || std::system("ip link set lo up") != 0) {
      return;
    }
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    auto opened = sys::TunAdapter::open(io.get_executor());
    if (!opened || std::system("ip addr add 198.18.16.7/20 dev quorvel >/dev/null 2>&1") != 0) {
      return;
    }
    std::vector<std::thread> runners;
    for (int i = 0; i < IO_THREADS; ++i) {
      runners.emplace_back([&io] { io.run(); });
    }
    if (path == Path::Server) {
      rate = through_the_server(io, opened->adapter);
    } else {
      base::spawn(io.get_executor(), "bare loop", bare_loop(opened->adapter),
                  [](base::Result<void>) {});
      rate = answers_per_second();
    }
    work.reset();
    io.stop();
    for (std::thread& runner : runners) {
      runner.join();
    }
  });
  worker.join();
  return rate;
}

void BM_PacketPath(benchmark::State& state, Path path) {
  for (auto _ : state) {
    std::optional<double> rate = measure(path);
    if (!rate || *rate == 0) {
      state.SkipWithError("no TUN device in a network namespace of our own (needs root)");
      return;
    }
    state.counters["packets_per_second"] = *rate;
    state.SetIterationTime(static_cast<double>(ANSWERS) / *rate);
  }
}

BENCHMARK_CAPTURE(BM_PacketPath, server, Path::Server)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PacketPath, bare_tun, Path::BareTun)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

QUORVEL_BENCH_COUNTER_RATIO(net_server_packets_vs_tun,
                            "BM_PacketPath/server/iterations:1/manual_time",
                            "BM_PacketPath/bare_tun/iterations:1/manual_time",
                            "packets_per_second");

} // namespace
} // namespace quorvel::net
