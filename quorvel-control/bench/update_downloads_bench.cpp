// Sixteen machines downloading one 100 MiB installer from a running control plane at once,
// against one raw QUIC stream of the same size on loopback in the same run: what the update
// service costs beyond the transport.

#include "control_plane_bench.h"

#include "quorvel/control/testing/release_key.h"
#include "quorvel/control/updates/release_store.h"

#include "quorvel/transport/endpoint/endpoint.h"
#include "quorvel/transport/endpoint/router.h"
#include "quorvel/transport/testing/endpoint_pair.h"
#include "quorvel/transport/testing/run.h"

#include "quorvel/proto/codec.h"
#include "quorvel/proto/release_signature.h"
#include "quorvel/proto/update_messages.h"

#include "quorvel/crypto/sha256.h"

#include "quorvel/base/testing/bench_ratio.h"

#include <benchmark/benchmark.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <fstream>

namespace quorvel::control::bench {
namespace {

constexpr std::size_t DOWNLOADERS = 16;
// A whole number of blocks for both senders: 100 blocks of 1 MiB in `put_installer`, 1600 of 64
// KiB in `RawSender`. The loops write whole blocks only, so a size that is no multiple of both
// would send more than this, and the exact comparisons of received bytes would fail.
constexpr std::uint64_t INSTALLER_SIZE = std::uint64_t{100} * 1024 * 1024;
constexpr std::string_view TARGET = "linux-x86_64";
constexpr std::string_view RAW_PROTOCOL = "quorvel-bench/raw/1";

// The installer and its records, put into the release store before the control plane runs.
std::string put_installer(const std::filesystem::path& state, proto::SignedRelease& out) {
  // The store gets the public half of the same test key that signs the release below.
  ReleaseStore store(state / UPDATES_FOLDER, testing::test_release_key().public_key());
  std::filesystem::create_directories(store.folder());
  crypto::Sha256 digest;
  const base::Bytes block = testing::installer_bytes(7, 1024 * 1024);
  // Hashes the same block as often as the second loop writes it, so the digest is that of the
  // finished file without the 100 MiB ever being in memory. A change to one loop has to be made in
  // the other.
  for (std::uint64_t done = 0; done < INSTALLER_SIZE; done += block.size()) {
    digest.update(block);
  }
  proto::Release release{std::string(TARGET), "0.5.0-beta", 1, INSTALLER_SIZE, digest.finish()};
  out = proto::sign_release(testing::test_release_key(), release).value();
  // The digest is part of the file's path, so it must be finished before the file can be opened. A
  // failed open isn't checked here: the stream stays in its failed state, the writes do nothing,
  // and the flush below reports it.
  std::ofstream file(store.release_file_path(TARGET, release.sha256), std::ios::binary);
  for (std::uint64_t done = 0; done < INSTALLER_SIZE; done += block.size()) {
    file.write(reinterpret_cast<const char*>(block.data()),
               static_cast<std::streamsize>(block.size()));
  }
  // Flushed by hand because the destructor would drop an error, such as a full disk, while writing
  // the last buffered bytes.
  if (!file.flush()) {
    return "the installer could not be written";
  }
  // Written last, so that a record is there only once the installer it names is.
  if (!store.write_release_record(proto::encode(out).value(), store.latest_release_path(TARGET))) {
    return "the release record could not be written";
  }
  return {};
}

void BM_SixteenUpdateDownloads(benchmark::State& state) {
  RunningControlPlane plane;
  std::list<DeviceThread> threads(DEVICE_THREADS);
  // Each step runs only if `failed` is still empty, so the first failure is the one reported. The
  // installer goes in after `prepare` and before `serve`.
  std::string failed = plane.prepare();
  proto::SignedRelease release;
  if (failed.empty()) {
    failed = put_installer(plane.db().parent_path(), release);
  }
  if (failed.empty()) {
    failed = make_enrolled_machines(threads, DOWNLOADERS, plane);
  }
  if (failed.empty()) {
    failed = plane.serve();
  }
  if (!failed.empty()) {
    state.SkipWithError(failed.c_str());
    return;
  }
  for (DeviceThread& thread : threads) {
    thread.start();
  }
  // Connecting is done before the timed loop, so the downloads' time holds no handshakes to the
  // control plane.
  const testing::ControlPlaneAt at = plane.at();
  run_and_wait(threads, DEVICE_THREADS, [&at](DeviceThread& thread, auto& spawn) {
    spawn(thread, connect_devices(thread, at));
  });

  // Atomic because the downloads add to them from several device threads.
  std::atomic<std::uint64_t> received{0};
  std::atomic<std::size_t> whole{0};
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    on_every_device(threads, [&](DeviceThread&, TestDevice& device) -> asio::awaitable<void> {
      auto got = co_await device.download_update(std::string(TARGET), release.release.sha256,
                                                 /*keep=*/false);
      // A failed or refused download adds to neither sum; it shows afterwards as a missing whole
      // one.
      if (got && std::holds_alternative<proto::UpdateReply::Sending>(got->answer.value)) {
        received += got->received;
        whole += got->received == INSTALLER_SIZE ? 1 : 0;
      }
    });
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  on_every_device(threads, [](DeviceThread&, TestDevice& device) { return device.close(); });
  // `whole` adds up over all iterations, so this comparison holds for the single iteration
  // registered below.
  if (whole != DOWNLOADERS) {
    const std::string text =
        fmt::format("{} of {} downloads were whole", whole.load(), DOWNLOADERS);
    state.SkipWithError(text.c_str());
    return;
  }
  // The sum over all machines divided by the manual time: 16 whole downloads are 1 677 721 600
  // bytes, which in 2 s would give 838 860 800 a second.
  state.counters["bytes_per_second"] =
      benchmark::Counter(static_cast<double>(received.load()), benchmark::Counter::kIsRate);
  state.counters["downloads"] = DOWNLOADERS;
}
BENCHMARK(BM_SixteenUpdateDownloads)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();

// Serves one stream of INSTALLER_SIZE bytes per connection.
class RawSender final : public transport::ProtocolHandler {
public:
  // A peer that goes away early ends the handler with `ok`; the client notices the missing bytes
  // by its own count. After the last block it waits for the client to close, as returning would
  // give up its `connection` while bytes may still be under way.
  asio::awaitable<base::Result<void>> accept(transport::Connection connection) override {
    auto stream = co_await connection.accept_bi();
    if (!stream) {
      co_return base::ok();
    }
    auto halves = std::move(*stream).split();
    const base::Bytes block = testing::installer_bytes(7, 65536);
    for (std::uint64_t done = 0; done < INSTALLER_SIZE; done += block.size()) {
      auto [code, count] = co_await asio::async_write(halves.first, asio::buffer(block),
                                                      asio::as_tuple(asio::use_awaitable));
      (void)count;
      if (code) {
        co_return base::ok();
      }
    }
    (void)co_await halves.first.finish();
    (void)co_await connection.closed();
    co_return base::ok();
  }
};

void BM_RawStream(benchmark::State& state) {
  asio::io_context io;
  std::uint64_t received = 0;
  double seconds = 0;
  // Kept in a named variable because the coroutine reaches its captures through the lambda object,
  // which has to outlive it.
  auto scenario = [&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    std::vector<std::string> protocols = {std::string(RAW_PROTOCOL)};
    auto server = transport::Endpoint::bind(executor, transport::SecretKey::generate().value(),
                                            transport::testing::loopback_config(protocols));
    auto client = transport::Endpoint::bind(executor, transport::SecretKey::generate().value(),
                                            transport::testing::loopback_config({}));
    // Leaves `received` at 0, which the check after the loop reports.
    if (!server || !client) {
      co_return;
    }
    std::vector<transport::ProtocolRoute> routes;
    routes.push_back({std::string(RAW_PROTOCOL), std::make_shared<RawSender>()});
    transport::Router router = transport::Router::spawn(executor, *server, std::move(routes),
                                                        base::SystemClock::instance());
    // Only the bound ports are kept, each paired with the IPv4 loopback address to dial.
    std::vector<sys::SocketAddress> at;
    for (const sys::SocketAddress& bound : server->local_addresses()) {
      at.push_back({base::IpAddress::loopback(base::IpFamily::V4), bound.port});
    }
    // The handshake and the opening of the stream count towards the raw stream's time.
    const auto start = std::chrono::steady_clock::now();
    auto connection = co_await client->connect(server->id(), at, protocols);
    if (connection) {
      auto stream = co_await connection->open_bi();
      if (stream) {
        // The client sends no data, but finishing its half puts a first frame on the wire; until
        // then the server can't know of the stream and `accept_bi` would go on waiting.
        auto halves = std::move(*stream).split();
        (void)co_await halves.first.finish();
        std::vector<std::uint8_t> buffer(65536);
        for (;;) {
          auto [code, count] = co_await halves.second.async_read_some(
              asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
          // Added before `code` is looked at, since the end of the stream arrives as an error code
          // too. Any other error also ends the loop and leaves the count short.
          received += count;
          if (code) {
            break;
          }
        }
      }
      // Taken before the close and the shutdowns, so they aren't measured.
      seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      connection->close(0, "done");
    }
    co_await router.shutdown(std::chrono::seconds(1));
    co_await client->close();
    co_await server->close();
  };
  for (auto _ : state) {
    transport::testing::run(io, scenario());
    state.SetIterationTime(seconds);
  }
  if (received != INSTALLER_SIZE) {
    state.SkipWithError("the raw stream was not whole");
    return;
  }
  state.counters["bytes_per_second"] =
      benchmark::Counter(static_cast<double>(received), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RawStream)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();

// Both names have to match what the registrations produce: `Iterations(1)` and `UseManualTime()`
// add the `/iterations:1/manual_time` ending.
QUORVEL_BENCH_COUNTER_RATIO(update_downloads_vs_stream,
                            "BM_SixteenUpdateDownloads/iterations:1/manual_time",
                            "BM_RawStream/iterations:1/manual_time", "bytes_per_second");

} // namespace
} // namespace quorvel::control::bench
