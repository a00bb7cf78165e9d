// A 1 GiB file downloaded from a test agent over loopback against one raw QUIC stream moving
// 1 GiB between two endpoints, each side on a thread of its own. The download is cut once in
// the middle (the agent closes the connection at 512 MiB), resumed from its partial file on a
// new connection, read back from disk and verified against the agent's BLAKE3 hash, and moved
// into place: bytes_per_second is the file's size over the whole of that. The file's bytes do
// not compress, as most large files do not. The back-off before the resumed attempt runs on a
// manual clock that the benchmark moves on at once, so it costs no time.

#include "quorvel/mesh/agent_client/files/download.h"

#include "quorvel/mesh/node/device_key.h"
#include "quorvel/mesh/node/mesh_node.h"
#include "quorvel/mesh/testing/sample_data.h"
#include "quorvel/mesh/testing/test_agent.h"

#include "quorvel/transport/endpoint/endpoint.h"
#include "quorvel/transport/lookup/memory_lookup.h"
#include "quorvel/transport/testing/endpoint_pair.h"
#include "quorvel/transport/testing/io_thread.h"
#include "quorvel/transport/testing/raw_stream.h"

#include "quorvel/proto/frame.h"

#include "quorvel/crypto/blake3.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/testing/bench_ratio.h"
#include "quorvel/base/testing/temp_folder.h"

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

namespace quorvel::mesh {
namespace {
namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr std::uint64_t FILE_BYTES = std::uint64_t{1} << 30;
constexpr std::uint64_t CUT_AT = FILE_BYTES / 2;
constexpr std::size_t CHUNK = std::size_t{1} << 20;
// The file repeats this sample, far beyond the compressor's window.
constexpr std::size_t FILE_SAMPLE_BYTES = std::size_t{16} << 20;

using transport::testing::close_endpoint;
using transport::testing::IoThread;

const base::Bytes& sample() {
  static const base::Bytes bytes = testing::random_bytes(FILE_SAMPLE_BYTES, 7);
  return bytes;
}

// The bytes of the file from `from` to `to`, in pieces of at most CHUNK.
template <class Write>
asio::awaitable<base::Result<void>> for_each_piece(std::uint64_t from, std::uint64_t to,
                                                   Write& write) {
  const base::Bytes& bytes = sample();
  for (std::uint64_t at = from; at < to;) {
    const std::size_t offset = static_cast<std::size_t>(at % bytes.size());
    const std::size_t length =
        static_cast<std::size_t>(std::min<std::uint64_t>({to - at, CHUNK, bytes.size() - offset}));
    if (auto written = co_await write(base::ByteView(bytes.data() + offset, length)); !written) {
      co_return written;
    }
    at += length;
  }
  co_return base::ok();
}

const proto::Digest32& file_hash() {
  static const proto::Digest32 hash = [] {
    auto hasher = crypto::Blake3::hasher();
    for (std::uint64_t at = 0; at < FILE_BYTES; at += FILE_SAMPLE_BYTES) {
      hasher.update(sample());
    }
    return hasher.finalize();
  }();
  return hash;
}

// The agent's side: the first request of each download is cut at CUT_AT, the second served
// from where it asks.
asio::awaitable<void> serve(testing::AgentCall call) {
  const auto& asked = std::get<proto::DownloadRequest>(call.request.request.value);
  const std::uint64_t offset = std::min(asked.offset, FILE_BYTES);
  const bool cut = offset == 0;
  const proto::AgentReply ready{proto::AgentReply::DownloadReady{asked.path, FILE_BYTES, offset}};
  if (!co_await proto::send_typed_message(call.stream.send, ready)) {
    co_return;
  }
  auto write = [&call](base::ByteView piece) {
    return testing::write_data(call.stream.send, piece);
  };
  if (!co_await for_each_piece(offset, cut ? CUT_AT : FILE_BYTES, write)) {
    co_return;
  }
  if (cut) {
    call.connection.close(1, "cut");
    co_return;
  }
  if (!co_await proto::send_typed_message(call.stream.send, file_hash())) {
    co_return;
  }
  (void)co_await call.stream.send.finish();
}

asio::awaitable<void> close_agent(testing::TestAgent agent) {
  co_await agent.close();
}

void BM_Download(benchmark::State& state) {
  (void)file_hash();
  base::testing::TempFolder folder;
  const std::filesystem::path destination = folder.path() / "file.bin";
  IoThread agent_thread;
  IoThread device_thread;
  asio::thread_pool blocking(2);
  base::ManualClock clock;
  auto lookup = std::make_shared<transport::MemoryLookup>();
  auto agent = testing::TestAgent::start(
      agent_thread.io.get_executor(), lookup,
      [](testing::AgentCall call) -> asio::awaitable<void> { co_await serve(std::move(call)); });
  const DeviceKey key = *DeviceKey::generate();
  auto config = transport::testing::loopback_config({});
  config.lookups = {lookup};
  auto endpoint =
      transport::Endpoint::bind(device_thread.io.get_executor(), *key.transport_key(), config);
  if (!agent || !endpoint) {
    state.SkipWithError("binding the endpoints");
    return;
  }
  MeshNode node{
      NodeRuntime{device_thread.io.get_executor(), blocking.get_executor(), &clock, {}, {}},
      {},
      *endpoint,
      lookup};
  DownloadOptions options;
  options.force = true;
  // The wait before the resumed attempt starts right after its event; it passes at once.
  TransferEventSink events = [&clock, &device_thread](const TransferEvent& event) {
    if (std::holds_alternative<TransferEvent::Retrying>(event.value)) {
      asio::post(device_thread.io, [&clock] { clock.advance(1min); });
    }
  };
  for (auto _ : state) {
    std::filesystem::remove(destination);
    auto done = device_thread.run(
        download_agent_file(node, key, agent->id(), "/srv/file.bin", destination, options, events));
    if (!done || done->offset == 0) {
      state.SkipWithError(done ? "the download was not resumed" : "the download failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(FILE_BYTES * state.iterations()));
  device_thread.run(close_endpoint(*endpoint));
  agent_thread.run(close_agent(*agent));
}

void BM_RawStream(benchmark::State& state) {
  transport::testing::run_raw_stream_benchmark(state, FILE_BYTES, sample());
}

BENCHMARK(BM_Download)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawStream)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// The download's throughput, resumed and verified, over that of the raw stream.
QUORVEL_BENCH_RATIO(download_vs_stream, "BM_Download/iterations:1/real_time",
                    "BM_RawStream/iterations:1/real_time",
                    quorvel::base::testing::RatioOf::Throughput);

} // namespace
} // namespace quorvel::mesh
