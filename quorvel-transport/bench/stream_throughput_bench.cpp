// One stream moving 1 GiB over loopback, as QUIC between two endpoints on real UDP sockets
// and as TLS 1.3 (AES-256-GCM) over a TCP connection, each side on a thread of its own (one
// core per side). bytes_per_second is the real-time throughput; the cpu_s_per_GiB counters
// are each side's CPU time (user and system, from the thread's CPU clock) per GiB moved.
// Connections are set up before the timing; each iteration is one transfer to its end. The
// QUIC runs also count the sender's wire bytes per stream byte and its packets per packet the
// receiver sent back (nearly all acknowledgements), which tell framing, resends and the
// acknowledgement rate apart from the cost of each packet, and the sender's congestion window
// and round-trip estimates at the end: a window that stays at a few hundred KiB while the
// smoothed round trip is several times the least one shows the transfer waiting on
// acknowledgements rather than on either side's CPU.
//
// BM_QuicSmallOps moves 16 MiB in writes and reads of 64 bytes, so the cost of a stream
// operation itself (handing it to the endpoint's strand and back) outweighs the bytes; its
// cpu_ns_per_op counters are each side's CPU time per write or read.

#include "quorvel/crypto/testing/memory_tls.h"

#include "quorvel/transport/endpoint/endpoint.h"
#include "quorvel/transport/testing/endpoint_pair.h"

#include "quorvel/transport/operations/as_tuple.h"
#include "quorvel/transport/testing/io_thread.h"
#include "stream_transfer.h"

#include "quorvel/crypto/init.h"

#include "quorvel/base/testing/bench_ratio.h"

#include <benchmark/benchmark.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <future>
#include <optional>
#include <thread>

namespace quorvel::transport {
namespace {
namespace asio = boost::asio;
using bench::CHUNK;
using bench::payload;
using bench::PROTOCOL;
using bench::receive_all;
using bench::send_all;
using testing::close_endpoint;
using testing::cpu_clock_of;
using testing::cpu_seconds;
using testing::IoThread;

constexpr std::uint64_t GIB = 1ULL << 30;

// The CPU time of both sides over the timed loop, as counters per GiB.
struct CpuMeter {
  clockid_t sender;
  clockid_t receiver;
  double sender_start = cpu_seconds(sender);
  double receiver_start = cpu_seconds(receiver);

  void report(benchmark::State& state, std::uint64_t bytes) const {
    double gib = static_cast<double>(bytes) / static_cast<double>(GIB);
    state.counters["sender_cpu_s_per_GiB"] = (cpu_seconds(sender) - sender_start) / gib;
    state.counters["receiver_cpu_s_per_GiB"] = (cpu_seconds(receiver) - receiver_start) / gib;
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  }
};

// Moves `bytes` per iteration in writes and reads of `chunk_size` and hands the CPU time of
// both sides to `report`.
template <class Report>
void quic_transfer(benchmark::State& state, std::uint64_t bytes, std::size_t chunk_size,
                   Report report) {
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
  auto accepted = std::async(std::launch::async, [&] {
    return receiver.run([](Endpoint server) -> asio::awaitable<base::Result<Connection>> {
      auto incoming = co_await server.accept();
      if (!incoming) {
        co_return incoming.error();
      }
      co_return co_await incoming->established();
    }(*server));
  });
  auto dialled = sender.run(client->connect(server->id(), server->local_addresses(), {PROTOCOL}));
  if (!dialled) {
    receiver.run(close_endpoint(*server)); // ends the accept
  }
  auto answered = accepted.get();
  if (!dialled || !answered) {
    state.SkipWithError("connecting the endpoints");
    return;
  }
  if (answered->handshake().cipher_suite_name != "TLS_AES_256_GCM_SHA384") {
    state.SkipWithError("another cipher suite than AES-256-GCM");
    return;
  }

  CpuMeter meter{cpu_clock_of(sender.thread), cpu_clock_of(receiver.thread)};
  for (auto _ : state) {
    auto got = asio::co_spawn(receiver.io, receive_all(*answered, chunk_size), asio::use_future);
    auto sent = sender.run(send_all(*dialled, bytes, chunk_size));
    auto received = got.get();
    if (!sent || !received || *received != bytes) {
      state.SkipWithError("the transfer failed");
      return;
    }
  }
  report(meter);
  // What the sender put on the wire beyond the stream's bytes (headers, tags, resent data),
  // and how many packets of the stream each acknowledging packet of the receiver covered.
  const ConnectionStats stats = sender.run(dialled->stats());
  const double moved = static_cast<double>(bytes) * static_cast<double>(state.iterations());
  state.counters["wire_bytes_per_stream_byte"] = static_cast<double>(stats.tx_bytes) / moved;
  state.counters["sent_packets_per_ack"] =
      static_cast<double>(stats.tx_packets) /
      static_cast<double>(std::max<std::uint64_t>(1, stats.rx_packets));
  state.counters["congestion_window_KiB"] = static_cast<double>(stats.congestion_window) / 1024;
  state.counters["smoothed_rtt_us"] =
      std::chrono::duration<double, std::micro>(stats.smoothed_rtt).count();
  state.counters["min_rtt_us"] = std::chrono::duration<double, std::micro>(stats.min_rtt).count();
  sender.run(close_endpoint(*client));
  receiver.run(close_endpoint(*server));
}

void BM_QuicStream(benchmark::State& state) {
  const auto bytes = static_cast<std::uint64_t>(state.range(0));
  quic_transfer(state, bytes, CHUNK,
                [&](const CpuMeter& meter) { meter.report(state, bytes * state.iterations()); });
}

void BM_QuicSmallOps(benchmark::State& state) {
  constexpr std::uint64_t BYTES = 16 << 20;
  constexpr std::size_t OP = 64;
  quic_transfer(state, BYTES, OP, [&](const CpuMeter& meter) {
    double ops = static_cast<double>(BYTES / OP * state.iterations());
    state.counters["sender_cpu_ns_per_op"] =
        (cpu_seconds(meter.sender) - meter.sender_start) * 1e9 / ops;
    state.counters["receiver_cpu_ns_per_op"] =
        (cpu_seconds(meter.receiver) - meter.receiver_start) * 1e9 / ops;
    state.SetItemsProcessed(static_cast<std::int64_t>(ops));
  });
}

// TLS 1.3 over TCP on blocking sockets, with the settings two nodes use: pinned Ed25519
// certificates both ways, the hybrid group, AES-256-GCM.
struct TlsTcpPair {
  std::optional<crypto::testing::TlsIdentity> client_identity;
  std::optional<crypto::testing::TlsIdentity> server_identity;
  crypto::SslCtxPtr client_context;
  crypto::SslCtxPtr server_context;
  crypto::SslPtr client;
  crypto::SslPtr server;
  int client_fd = -1;
  int server_fd = -1;

  ~TlsTcpPair() {
    for (int fd : {client_fd, server_fd}) {
      if (fd >= 0) {
        ::close(fd);
      }
    }
  }
};

base::Result<void> connect_tls_tcp(TlsTcpPair& pair) {
  namespace ct = crypto::testing;
  if (auto init = crypto::init_crypto(); !init) {
    return init.error();
  }
  auto client_identity = ct::make_tls_identity();
  auto server_identity = ct::make_tls_identity();
  if (!client_identity || !server_identity) {
    return base::Error("making the identities");
  }
  pair.client_identity = std::move(*client_identity);
  pair.server_identity = std::move(*server_identity);
  auto client_context =
      ct::make_tls_context(ct::TlsRole::Client, *pair.client_identity,
                           pair.server_identity->key.public_key(), ct::NODE_CLIENT_GROUPS);
  auto server_context =
      ct::make_tls_context(ct::TlsRole::Server, *pair.server_identity,
                           pair.client_identity->key.public_key(), ct::NODE_SERVER_GROUPS);
  if (!client_context || !server_context) {
    return base::Error("making the TLS contexts");
  }
  pair.client_context = std::move(*client_context);
  pair.server_context = std::move(*server_context);

  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(listener, 1) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return base::Error("listening on TCP loopback");
  }
  pair.client_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(pair.client_fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
    ::close(listener);
    return base::Error("connecting on TCP loopback");
  }
  pair.server_fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ::close(listener);
  if (pair.server_fd < 0) {
    return base::Error("accepting on TCP loopback");
  }
  pair.client.reset(SSL_new(pair.client_context.get()));
  pair.server.reset(SSL_new(pair.server_context.get()));
  SSL_set_fd(pair.client.get(), pair.client_fd);
  SSL_set_fd(pair.server.get(), pair.server_fd);
  auto accepted = std::async(std::launch::async, [&] { return SSL_accept(pair.server.get()); });
  int connected = SSL_connect(pair.client.get());
  if (connected != 1) {
    ::shutdown(pair.client_fd, SHUT_RDWR); // ends the accept
  }
  if (accepted.get() != 1 || connected != 1) {
    return crypto::openssl_error().context("the TLS handshake over TCP");
  }
  if (std::string_view(SSL_CIPHER_get_name(SSL_get_current_cipher(pair.client.get()))) !=
      "TLS_AES_256_GCM_SHA384") {
    return base::Error("another cipher suite than AES-256-GCM");
  }
  return base::ok();
}

void BM_TlsTcpStream(benchmark::State& state) {
  const auto bytes = static_cast<std::uint64_t>(state.range(0));
  TlsTcpPair pair;
  if (auto connected = connect_tls_tcp(pair); !connected) {
    state.SkipWithError(connected.error().chain_text().c_str());
    return;
  }
  // The receiving side reads until the sender's close_notify.
  std::atomic<std::uint64_t> received{0};
  std::thread receiver([&] {
    base::Bytes buffer(CHUNK);
    for (;;) {
      int n = SSL_read(pair.server.get(), buffer.data(), static_cast<int>(buffer.size()));
      if (n <= 0) {
        break;
      }
      received.fetch_add(static_cast<std::uint64_t>(n));
      received.notify_all();
    }
  });
  base::Bytes chunk = payload(CHUNK);
  CpuMeter meter{CLOCK_THREAD_CPUTIME_ID, cpu_clock_of(receiver)};
  std::uint64_t expected = 0;
  for (auto _ : state) {
    for (std::uint64_t sent = 0; sent < bytes; sent += chunk.size()) {
      if (SSL_write(pair.client.get(), chunk.data(), static_cast<int>(chunk.size())) <= 0) {
        state.SkipWithError("writing to the TLS connection");
        break;
      }
    }
    expected += bytes;
    for (std::uint64_t now = received.load(); now < expected; now = received.load()) {
      received.wait(now);
    }
  }
  meter.report(state, bytes * state.iterations());
  SSL_shutdown(pair.client.get());
  ::shutdown(pair.client_fd, SHUT_WR);
  receiver.join();
}

BENCHMARK(BM_QuicStream)
    ->Arg(static_cast<std::int64_t>(GIB))
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QuicSmallOps)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TlsTcpStream)
    ->Arg(static_cast<std::int64_t>(GIB))
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// QUIC's throughput over that of TLS over TCP, for the same bytes.
QUORVEL_BENCH_RATIO(quic_vs_tls_tcp, "BM_QuicStream/1073741824/iterations:1/real_time",
                    "BM_TlsTcpStream/1073741824/iterations:1/real_time",
                    base::testing::RatioOf::Throughput);
// The sender's CPU seconds per GiB, QUIC over TLS over TCP.
QUORVEL_BENCH_COUNTER_RATIO(quic_cpu_per_gib_vs_tls_tcp,
                            "BM_QuicStream/1073741824/iterations:1/real_time",
                            "BM_TlsTcpStream/1073741824/iterations:1/real_time",
                            "sender_cpu_s_per_GiB");

} // namespace
} // namespace quorvel::transport
