// Full connections between two devices, with the post-quantum proof both ways, on loopback and
// on one thread: one core does both devices' work. Each iteration dials a new connection (QUIC
// handshake with X25519MLKEM768), runs both ends' exchange (an ML-DSA-65 signature and a
// verification each) until both have proved, and closes the connection.

#include "quorvel/mesh/node/device_key.h"
#include "quorvel/mesh/pq/pq_proof.h"
#include "quorvel/mesh/rules/keeper/rules_keepers.h"
#include "quorvel/mesh/rules/rules_hashes.h"

#include "quorvel/transport/endpoint/endpoint.h"
#include "quorvel/transport/testing/endpoint_pair.h"

#include "quorvel/base/runtime.h"
#include "quorvel/base/testing/bench_ratio.h"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <optional>
#include <string>

namespace quorvel::mesh {
namespace {

namespace asio = boost::asio;
using base::Result;

// Measures how many proved connections one thread completes per second. The benchmark makes two
// device keys, has each device's rules record the other's post-quantum key, and binds both
// endpoints to one io_context. Each iteration then drives a connecting coroutine to its end
// through run_until_done, which turns asynchronous work into a blocking call. The endpoints close
// through the same io_context after the last iteration.
constexpr const char* PROOF_PROTOCOL = "quorvel/bench/1";

// Runs handlers one at a time on the calling thread until the task's future is ready, then returns
// its value or rethrows its exception. Handlers still queued wait for the next call.
template <class T> T run_until_done(asio::io_context& io, asio::awaitable<T> task) {
  auto done = asio::co_spawn(io, std::move(task), asio::use_future);
  // A context that ran out of work in an earlier call stays stopped, and run_one would return at
  // once without running anything, so the loop would never end.
  io.restart();
  while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    io.run_one();
  }
  return done.get();
}

// Makes the rules of `own` record `peer`'s post-quantum key.
void record(const DeviceKey& own, const DeviceKey& peer, proto::EndpointId control) {
  // Static, so that both calls share the pool and it outlives them.
  static asio::thread_pool files(1);
  auto known = std::make_shared<Known>();
  known->document.pq = PostQuantum{
      {{peer.id(), pq_key_digest(derive_device_pq_key(peer)->public_key())}}, std::nullopt, false};
  open_rules_keeper(own.id(), control, files)->change_state([&](KeeperState& state) {
    state.known = known;
  });
}

asio::awaitable<Result<bool>> connect_with_proof(transport::Endpoint dialler,
                                                 transport::Endpoint listener,
                                                 DeviceKey dialler_key, DeviceKey listener_key,
                                                 base::Clock& clock) {
  auto pair = co_await transport::testing::connect_pair(dialler, listener, PROOF_PROTOCOL);
  if (!pair) {
    co_return pair.error();
  }
  // The callback below writes this through a reference, so the coroutine must not return before a
  // result is in.
  std::optional<Result<PqExchange>> accepted;
  // Named first: temporaries of a co_await expression are what g++ 12 mishandles.
  const auto executor = co_await asio::this_coro::executor;
  base::spawn(executor, "listener's exchange", exchange_pq_proof(pair->server, listener_key, clock),
              [&accepted](Result<PqExchange> result) { accepted = std::move(result); });
  auto dialled = co_await exchange_pq_proof(pair->client, dialler_key, clock);
  // Each post gives the only thread back so that the listener's exchange can go on; a plain loop
  // would never end.
  while (!accepted) {
    co_await asio::post(executor, asio::use_awaitable);
  }
  pair->client.close(0, "done");
  // A failed or unproved exchange on either side gives false; an error comes back only when
  // connecting failed.
  co_return dialled && accepted->has_value() && *dialled == PqExchange::Proved &&
      **accepted == PqExchange::Proved;
}

asio::awaitable<void> close_both(transport::Endpoint a, transport::Endpoint b) {
  co_await a.close();
  co_await b.close();
}

void BM_ConnectWithProof(benchmark::State& state) {
  asio::io_context io(1);
  const DeviceKey dialler_key = *DeviceKey::generate();
  const DeviceKey listener_key = *DeviceKey::generate();
  proto::EndpointId::Array control{};
  control.fill(0xc0);
  record(dialler_key, listener_key, proto::EndpointId(control));
  record(listener_key, dialler_key, proto::EndpointId(control));
  auto listener = transport::Endpoint::bind(io.get_executor(), *listener_key.transport_key(),
                                            transport::testing::loopback_config({PROOF_PROTOCOL}));
  auto dialler = transport::Endpoint::bind(io.get_executor(), *dialler_key.transport_key(),
                                           transport::testing::loopback_config({}));
  if (!listener || !dialler) {
    state.SkipWithError("binding the endpoints");
    return;
  }
  base::SystemClock& clock = base::SystemClock::instance();
  for (auto _ : state) {
    auto proved = run_until_done(
        io, connect_with_proof(*dialler, *listener, dialler_key, listener_key, clock));
    // Leaves by break, so the endpoints are still closed below.
    if (!proved || !*proved) {
      state.SkipWithError(proved ? "a side did not prove" : proved.error().chain_text().c_str());
      break;
    }
  }
  // The rate divides by wall-clock time because of UseRealTime: 5000 iterations in 2 seconds give
  // 2500.
  state.counters["connects_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  run_until_done(io, close_both(*dialler, *listener));
}

BENCHMARK(BM_ConnectWithProof)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2.0);

// The library builds this name from the function and its options, so a change to MinTime or
// UseRealTime must be repeated here.
QUORVEL_BENCH_FIGURE(connect_with_proof_per_second, "BM_ConnectWithProof/min_time:2.000/real_time",
                     "connects_per_second");

} // namespace
} // namespace quorvel::mesh
