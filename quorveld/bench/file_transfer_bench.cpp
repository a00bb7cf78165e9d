// A 1 GiB file downloaded from and uploaded to the agent's file service over loopback, against
// the same agent stream moving 1 GiB of bytes from memory without any file in the same run. The
// agent and the device each run on a thread of their own; the file service's blocking work on a
// pool of two. The download is read from disk (the page cache, after the first run) and hashed
// as it is sent; the upload is written to its partial file, hashed, checked against its trailer
// and moved into place. The device only moves bytes: it neither writes nor checks what it
// downloads, so the figures are the agent's. The bytes do not compress.

#include "quorvel/agent/files/download.h"
#include "quorvel/agent/files/file_service.h"
#include "quorvel/agent/files/upload.h"

#include "quorvel/mesh/agent_client/agent_connection.h"
#include "quorvel/mesh/node/device_key.h"
#include "quorvel/mesh/node/mesh_node.h"
#include "quorvel/mesh/testing/sample_data.h"
#include "quorvel/mesh/testing/test_agent.h"

#include "quorvel/transport/endpoint/endpoint.h"
#include "quorvel/transport/lookup/memory_lookup.h"
#include "quorvel/transport/testing/endpoint_pair.h"
#include "quorvel/transport/testing/io_thread.h"

#include "quorvel/proto/frame.h"

#include "quorvel/crypto/blake3.h"
#include "quorvel/crypto/endpoint_id.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/testing/bench_ratio.h"
#include "quorvel/base/testing/temp_folder.h"

#include <benchmark/benchmark.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

namespace quorvel::agent {
namespace {

namespace asio = boost::asio;

constexpr std::uint64_t FILE_BYTES = std::uint64_t{1} << 30;
constexpr std::size_t PIECE = std::size_t{1} << 20;
// The file repeats this sample, far beyond the compressor's window.
constexpr std::size_t SAMPLE_BYTES = std::size_t{16} << 20;
// The path of the raw stream's request, which no file service sees.
constexpr const char* RAW_PATH = "raw";

const base::Bytes& sample() {
  static const base::Bytes bytes = mesh::testing::random_bytes(SAMPLE_BYTES, 11);
  return bytes;
}

const proto::Digest32& file_hash() {
  static const proto::Digest32 hash = [] {
    auto hasher = crypto::Blake3::hasher();
    for (std::uint64_t at = 0; at < FILE_BYTES; at += SAMPLE_BYTES) {
      hasher.update(sample());
    }
    return hasher.finalize();
  }();
  return hash;
}

using transport::testing::IoThread;

// Writes the file's bytes (the sample repeated) to `send`, in pieces.
asio::awaitable<bool> send_sample(mesh::PackedSend& send) {
  const base::Bytes& bytes = sample();
  for (std::uint64_t at = 0; at < FILE_BYTES; at += PIECE) {
    const std::size_t offset = static_cast<std::size_t>(at % bytes.size());
    auto [code, written] = co_await asio::async_write(
        send, asio::buffer(bytes.data() + offset, PIECE), asio::as_tuple(asio::use_awaitable));
    if (code) {
      co_return false;
    }
  }
  co_return static_cast<bool>(co_await send.end_message());
}

// Reads and drops `count` bytes.
asio::awaitable<bool> drain(mesh::PackedRecv& recv, std::uint64_t count) {
  base::Bytes buffer(PIECE);
  while (count > 0) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(count, PIECE));
    auto [code, got] = co_await asio::async_read(recv, asio::buffer(buffer.data(), want),
                                                 asio::as_tuple(asio::use_awaitable));
    if (code) {
      co_return false;
    }
    count -= got;
  }
  co_return true;
}

// The agent: the file service for files, the bare stream for RAW_PATH.
class Machine {
public:
  explicit Machine(const std::filesystem::path& home)
      : service_(blocking_.get_executor(), base::SystemClock::instance(), {home / "state"}, home) {}

  asio::awaitable<void> serve(mesh::testing::AgentCall call) {
    auto& command = call.request.request.value;
    if (auto* download = std::get_if<proto::DownloadRequest>(&command)) {
      proto::DownloadRequest request = *download;
      if (request.path == RAW_PATH) {
        const proto::AgentReply ready{proto::AgentReply::DownloadReady{RAW_PATH, FILE_BYTES, 0}};
        if (co_await proto::send_typed_message(call.stream.send, ready) &&
            co_await send_sample(call.stream.send)) {
          (void)co_await call.stream.send.finish();
        }
        co_return;
      }
      PeerRight read = lasting_right(crypto::EndpointId{}, proto::Permission::Read,
                                     base::SystemClock::instance());
      (void)co_await serve_download_request(service_, std::move(request), call.stream,
                                            std::move(read));
    } else if (auto* upload = std::get_if<proto::UploadRequest>(&command)) {
      proto::UploadRequest request = *upload;
      if (request.path == RAW_PATH) {
        const proto::AgentReply ready{proto::AgentReply::UploadReady{RAW_PATH, 0}};
        if (co_await proto::send_typed_message(call.stream.send, ready) &&
            co_await drain(call.stream.recv, FILE_BYTES)) {
          const proto::AgentReply done{proto::AgentReply::UploadDone{RAW_PATH, FILE_BYTES}};
          (void)co_await mesh::testing::answer_and_finish(call.stream, done);
        }
        co_return;
      }
      PeerRight write = lasting_right(crypto::EndpointId{}, proto::Permission::Write,
                                      base::SystemClock::instance());
      (void)co_await serve_upload_request(service_, std::move(request), call.stream,
                                          std::move(write));
    }
  }

private:
  asio::thread_pool blocking_{2};
  FileService service_;
};

// One loopback agent and the device that asks it.
struct Bench {
  base::testing::TempFolder home;
  IoThread agent_thread;
  IoThread device_thread;
  asio::thread_pool device_blocking{1};
  Machine machine{home.path()};
  std::shared_ptr<transport::MemoryLookup> lookup = std::make_shared<transport::MemoryLookup>();
  std::optional<mesh::testing::TestAgent> agent;
  const mesh::DeviceKey key = *mesh::DeviceKey::generate();
  std::optional<mesh::MeshNode> node;

  Bench() {
    auto started = mesh::testing::TestAgent::start(
        agent_thread.io.get_executor(), lookup,
        [this](mesh::testing::AgentCall call) { return machine.serve(std::move(call)); });
    auto config = transport::testing::loopback_config({});
    config.lookups = {lookup};
    auto endpoint =
        transport::Endpoint::bind(device_thread.io.get_executor(), *key.transport_key(), config);
    if (started && endpoint) {
      agent.emplace(std::move(*started));
      node.emplace(mesh::MeshNode{mesh::NodeRuntime{device_thread.io.get_executor(),
                                                    device_blocking.get_executor(),
                                                    &base::SystemClock::instance(),
                                                    {},
                                                    {}},
                                  {},
                                  std::move(*endpoint),
                                  lookup});
    }
  }

  ~Bench() {
    if (node) {
      device_thread.run(close_endpoint(node->endpoint));
    }
    if (agent) {
      agent_thread.run(close_agent(std::move(*agent)));
    }
  }

  static asio::awaitable<void> close_endpoint(transport::Endpoint endpoint) {
    co_await endpoint.close();
  }
  static asio::awaitable<void> close_agent(mesh::testing::TestAgent agent) {
    co_await agent.close();
  }

  // Sends `command` on a new connection's stream.
  asio::awaitable<std::optional<mesh::AgentStream>> ask(proto::AgentCommand command) {
    auto connection = co_await mesh::connect_agent_with_timeout(*node, key, agent->id(),
                                                                std::chrono::seconds(20));
    if (!connection) {
      co_return std::nullopt;
    }
    auto stream = co_await mesh::open_packed_stream(*connection);
    if (!stream) {
      co_return std::nullopt;
    }
    const proto::AgentRequest request{proto::AGENT_PROTOCOL_VERSION, std::move(command)};
    if (!co_await proto::send_typed_message(stream->send, request)) {
      co_return std::nullopt;
    }
    co_return std::move(*stream);
  }

  // Downloads `path`: the answer, the bytes and the trailer.
  asio::awaitable<bool> download(std::string path) {
    proto::AgentCommand command{proto::DownloadRequest{path, 0}};
    auto stream = co_await ask(std::move(command));
    if (!stream) {
      co_return false;
    }
    auto ready = co_await proto::receive_typed_message<proto::AgentReply>(stream->recv);
    if (!ready || !std::holds_alternative<proto::AgentReply::DownloadReady>(ready->value) ||
        !co_await drain(stream->recv, FILE_BYTES)) {
      co_return false;
    }
    if (path == RAW_PATH) {
      co_return true;
    }
    auto trailer = co_await proto::receive_typed_message<proto::Digest32>(stream->recv);
    co_return trailer && *trailer == file_hash();
  }

  // Uploads the sample file into the folder `path` (or to the raw stream).
  asio::awaitable<bool> upload(std::string path) {
    proto::AgentCommand command{
        proto::UploadRequest{path, "uploaded.bin", FILE_BYTES, std::nullopt, true, false}};
    auto stream = co_await ask(std::move(command));
    if (!stream) {
      co_return false;
    }
    auto ready = co_await proto::receive_typed_message<proto::AgentReply>(stream->recv);
    if (!ready || !std::holds_alternative<proto::AgentReply::UploadReady>(ready->value) ||
        !co_await send_sample(stream->send)) {
      co_return false;
    }
    if (path != RAW_PATH && !co_await proto::send_typed_message(stream->send, file_hash())) {
      co_return false;
    }
    auto done = co_await proto::receive_typed_message<proto::AgentReply>(stream->recv);
    co_return done&& std::holds_alternative<proto::AgentReply::UploadDone>(done->value);
  }
};

void write_sample_file(const std::filesystem::path& path) {
  std::ofstream out(path, std::ios::binary);
  for (std::uint64_t at = 0; at < FILE_BYTES; at += SAMPLE_BYTES) {
    out.write(reinterpret_cast<const char*>(sample().data()),
              static_cast<std::streamsize>(sample().size()));
  }
}

void run_transfers(benchmark::State& state, bool download, std::string path) {
  (void)file_hash();
  Bench bench;
  if (!bench.agent || !bench.node) {
    state.SkipWithError("binding the endpoints");
    return;
  }
  if (download && path != RAW_PATH) {
    write_sample_file(bench.home.path() / path);
  }
  for (auto _ : state) {
    const bool moved = download ? bench.device_thread.run(bench.download(path))
                                : bench.device_thread.run(bench.upload(path));
    if (!moved) {
      state.SkipWithError("the transfer failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(FILE_BYTES * state.iterations()));
}

void BM_AgentDownload(benchmark::State& state) {
  run_transfers(state, true, "file.bin");
}
void BM_AgentDownloadStream(benchmark::State& state) {
  run_transfers(state, true, RAW_PATH);
}
void BM_AgentUpload(benchmark::State& state) {
  run_transfers(state, false, "~/");
}
void BM_AgentUploadStream(benchmark::State& state) {
  run_transfers(state, false, RAW_PATH);
}

BENCHMARK(BM_AgentDownload)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AgentDownloadStream)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AgentUpload)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AgentUploadStream)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);

// The file service's throughput over that of the bare agent stream, each way.
QUORVEL_BENCH_RATIO(agent_download_vs_stream, "BM_AgentDownload/iterations:2/real_time",
                    "BM_AgentDownloadStream/iterations:2/real_time",
                    quorvel::base::testing::RatioOf::Throughput);
QUORVEL_BENCH_RATIO(agent_upload_vs_stream, "BM_AgentUpload/iterations:2/real_time",
                    "BM_AgentUploadStream/iterations:2/real_time",
                    quorvel::base::testing::RatioOf::Throughput);

} // namespace
} // namespace quorvel::agent
