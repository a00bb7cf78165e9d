// Full QUIC handshakes with the hybrid post-quantum group (X25519MLKEM768, AES-256-GCM, Ed25519
// certificates both ways) between two endpoints on loopback, both on one thread: one core
// does the client's and the server's work. Each iteration dials a new connection, waits
// until both sides have it established, and closes it. items_per_second is handshakes per
// second.

#include "quorvel/transport/endpoint/endpoint.h"
#include "quorvel/transport/testing/endpoint_pair.h"
#include "stream_transfer.h"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace quorvel::transport {
namespace {
namespace asio = boost::asio;
using bench::PROTOCOL;

template <class T> T run_until_done(asio::io_context& io, asio::awaitable<T> task) {
  auto done = asio::co_spawn(io, std::move(task), asio::use_future);
  io.restart();
  while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    io.run_one();
  }
  return done.get();
}

asio::awaitable<base::Result<std::uint16_t>> handshake(Endpoint client, Endpoint server) {
  auto pair = co_await testing::connect_pair(client, server, PROTOCOL);
  if (!pair) {
    co_return pair.error();
  }
  pair->client.close(0, "");
  co_return pair->server.handshake().group;
}

asio::awaitable<void> close_both(Endpoint client, Endpoint server) {
  co_await client.close();
  co_await server.close();
}

void BM_QuicHandshake(benchmark::State& state) {
  asio::io_context io(1);
  auto server = Endpoint::bind(io.get_executor(), *SecretKey::generate(),
                               testing::loopback_config({PROTOCOL}));
  auto client =
      Endpoint::bind(io.get_executor(), *SecretKey::generate(), testing::loopback_config({}));
  if (!server || !client) {
    state.SkipWithError("binding the endpoints");
    return;
  }
  for (auto _ : state) {
    auto group = run_until_done(io, handshake(*client, *server));
    if (!group || *group != 4588) {
      state.SkipWithError(group ? "another group than X25519MLKEM768"
                                : group.error().chain_text().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  run_until_done(io, close_both(*client, *server));
}

BENCHMARK(BM_QuicHandshake)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2.0);

} // namespace
} // namespace quorvel::transport
