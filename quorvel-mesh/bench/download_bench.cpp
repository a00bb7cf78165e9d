// A 1 GiB file downloaded from a test agent over loopback against one raw QUIC stream moving
// 1 GiB between two endpoints, each side on a thread of its own, in pairs. The download is cut
// once in the middle (the agent closes the connection at 512 MiB), resumed from its partial file
// on a new connection, read back from disk and verified against the agent's BLAKE3 hash, and
// moved into place: download_bytes_per_second is the file's size over the whole of that. The
// file's bytes do not compress, as most large files do not. The back-off before the resumed
// attempt runs on a manual clock that the benchmark moves on at once, so it costs no time.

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
#include "quorvel/base/testing/bench_pairs.h"
#include "quorvel/base/testing/bench_ratio.h"
#include "quorvel/base/testing/temp_folder.h"

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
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

constexpr int DOWNLOAD_PAIRS = 5;

// The device's and the agent's sides of the downloads, on threads of their own.
class DownloadRun {
public:
  // False, with the benchmark skipped, when an endpoint could not be bound.
  bool start(benchmark::State& state) {
    (void)file_hash();
    auto agent = testing::TestAgent::start(
        agent_thread_.io.get_executor(), lookup_,
        [](testing::AgentCall call) -> asio::awaitable<void> { co_await serve(std::move(call)); });
    auto config = transport::testing::loopback_config({});
    config.lookups = {lookup_};
    auto endpoint =
        transport::Endpoint::bind(device_thread_.io.get_executor(), *key_.transport_key(), config);
    if (!agent || !endpoint) {
      state.SkipWithError("binding the endpoints");
      return false;
    }
    agent_.emplace(std::move(*agent));
    endpoint_.emplace(std::move(*endpoint));
    node_.emplace(MeshNode{
        NodeRuntime{device_thread_.io.get_executor(), blocking_.get_executor(), &clock_, {}, {}},
        {},
        *endpoint_,
        lookup_});
    return true;
  }

  ~DownloadRun() {
    if (endpoint_) {
      device_thread_.run(close_endpoint(*endpoint_));
    }
    if (agent_) {
      agent_thread_.run(close_agent(*agent_));
    }
  }

  // The seconds of one whole download, cut, resumed, verified and moved into place; none when
  // it failed or was not resumed.
  std::optional<double> seconds() {
    std::filesystem::remove(destination_);
    DownloadOptions options;
    options.force = true;
    // The wait before the resumed attempt starts right after its event; it passes at once.
    TransferEventSink events = [this](const TransferEvent& event) {
      if (std::holds_alternative<TransferEvent::Retrying>(event.value)) {
        asio::post(device_thread_.io, [this] { clock_.advance(1min); });
      }
    };
    return base::testing::seconds_of([&] {
      auto done = device_thread_.run(download_agent_file(
          *node_, key_, agent_->id(), "/srv/file.bin", destination_, options, events));
      return done && done->offset != 0;
    });
  }

private:
  base::testing::TempFolder folder_;
  const std::filesystem::path destination_ = folder_.path() / "file.bin";
  IoThread agent_thread_;
  IoThread device_thread_;
  asio::thread_pool blocking_{2};
  base::ManualClock clock_;
  std::shared_ptr<transport::MemoryLookup> lookup_ = std::make_shared<transport::MemoryLookup>();
  const DeviceKey key_ = *DeviceKey::generate();
  std::optional<testing::TestAgent> agent_;
  std::optional<transport::Endpoint> endpoint_;
  std::optional<MeshNode> node_;
};

// Pairs of one download and the raw stream moving the file's bytes, right after each other and
// in turns which goes first: the two swing apart from one run to the next by more than the
// download's own work weighs (0.57 to 1.25 in three runs of the same binary, one after the
// other, on a quiet machine). download_vs_stream is the median over the pairs of the download's
// throughput against the stream's, lowest_pair the lowest.
void BM_DownloadPairs(benchmark::State& state) {
  DownloadRun download;
  if (!download.start(state)) {
    return;
  }
  auto stream = transport::testing::RawStreamLink::open();
  if (!stream) {
    state.SkipWithError("connecting the raw stream's endpoints");
    return;
  }
  for (auto _ : state) {
    // Way 0 the download, way 1 the raw stream.
    const base::testing::PairedSeconds paired =
        base::testing::measure_pairs(DOWNLOAD_PAIRS, [&](int way) -> std::optional<double> {
          if (way == 0) {
            return download.seconds();
          }
          return base::testing::seconds_of([&] { return (*stream)->move(FILE_BYTES, sample()); });
        });
    if (paired.ratios.size() != DOWNLOAD_PAIRS) {
      state.SkipWithError("a download or the raw stream failed");
      return;
    }
    base::testing::report_pairs(state, paired, "download_vs_stream", FILE_BYTES,
                                {"download_bytes_per_second", "stream_bytes_per_second"});
  }
}

BENCHMARK(BM_DownloadPairs)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// The download's throughput, resumed and verified, over that of the raw stream.
QUORVEL_BENCH_MEASURED_RATIO(download_vs_stream, "BM_DownloadPairs/iterations:1/real_time",
                             "download_vs_stream");

} // namespace
} // namespace quorvel::mesh
