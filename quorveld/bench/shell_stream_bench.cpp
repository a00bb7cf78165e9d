// A shell on a real agent printing 1 GiB, read by a device over loopback through the mesh's
// shell client, against one raw QUIC stream moving 1 GiB in the same run. The agent and the
// device each run on a thread of their own. The shell's program writes a 16 MiB sample of
// bytes that do not compress 64 times through its pseudo-terminal, with the terminal's output
// processing off so that every byte arrives as written; bytes_per_second is the output over
// the time from asking for the shell to its exit. The system's pseudo-terminals hand over what
// a program writes in pieces of about 4 KiB, one wake-up of the reader and of the kernel's
// worker that refills the terminal each, which bounds this figure well below the stream's: the
// same program read straight from a pseudo-terminal of its own, with nothing else in the way,
// shows the bound in the same run.

#include "loopback_agent.h"

#include "quorvel/agent/audit/audit_log.h"
#include "quorvel/agent/commands/command_context.h"
#include "quorvel/agent/dispatch/agent.h"
#include "quorvel/agent/dispatch/command_services.h"

#include "quorvel/mesh/agent_client/agent_connection.h"
#include "quorvel/mesh/agent_client/shell/remote_shell.h"
#include "quorvel/mesh/node/device_key.h"
#include "quorvel/mesh/node/mesh_node.h"
#include "quorvel/mesh/testing/sample_data.h"

#include "quorvel/transport/endpoint/endpoint.h"
#include "quorvel/transport/lookup/memory_lookup.h"
#include "quorvel/transport/testing/endpoint_pair.h"
#include "quorvel/transport/testing/io_thread.h"
#include "quorvel/transport/testing/raw_stream.h"

#include "quorvel/proto/command_stream_messages.h"
#include "quorvel/proto/frame.h"

#include "quorvel/sys/pseudo_terminal.h"
#include "quorvel/sys/state_file.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/testing/bench_ratio.h"
#include "quorvel/base/testing/temp_folder.h"

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace quorvel::agent {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using transport::testing::IoThread;

constexpr std::uint64_t OUTPUT_BYTES = std::uint64_t{1} << 30;
constexpr std::size_t PRINTED_SAMPLE_BYTES = std::size_t{16} << 20;

const base::Bytes& printed_sample() {
  static const base::Bytes bytes = mesh::testing::random_bytes(PRINTED_SAMPLE_BYTES, 13);
  return bytes;
}

// Writes the sample and the program that prints it OUTPUT_BYTES / PRINTED_SAMPLE_BYTES times into
// `folder`; the program's path, or none.
std::optional<fs::path> write_printer(const fs::path& folder) {
  const fs::path data = folder / "sample.bin";
  const fs::path program = folder / "print.sh";
  const std::string script = fmt::format(
      "#!/bin/sh\nstty -opost\ni=0\nwhile [ $i -lt {} ]; do cat '{}'; i=$((i+1)); done\n",
      OUTPUT_BYTES / PRINTED_SAMPLE_BYTES, data.string());
  if (!sys::write_state_file(data, printed_sample(), sys::FileSecrecy::Plain) ||
      !sys::write_state_file(program, base::as_bytes(script), sys::FileSecrecy::Plain)) {
    return std::nullopt;
  }
  std::error_code error;
  fs::permissions(program, fs::perms::owner_all, fs::perm_options::add, error);
  if (error) {
    return std::nullopt;
  }
  return program;
}

// Starts the shell and reads its output to its exit; the count of output bytes.
asio::awaitable<std::uint64_t> read_shell(mesh::AgentTarget target, std::string program) {
  mesh::ShellOptions options;
  options.program = std::move(program);
  options.cols = 200;
  options.rows = 50;
  auto started = co_await mesh::start_shell_session(target, std::move(options));
  if (!started) {
    co_return 0;
  }
  std::uint64_t received = 0;
  for (;;) {
    auto next = co_await proto::receive_typed_message<proto::ShellOutput>(started->stream.recv);
    if (!next) {
      break;
    }
    if (auto* data = std::get_if<proto::ShellOutput::Data>(&next->value)) {
      received += data->bytes.size();
      continue;
    }
    break;
  }
  co_await mesh::close_shell_stream(base::SystemClock::instance(), std::move(started->connection),
                                    std::move(started->stream));
  co_return received;
}

asio::awaitable<void> close_endpoint(transport::Endpoint endpoint) {
  co_await endpoint.close();
}

void BM_ShellOutputOverStream(benchmark::State& state) {
  base::testing::TempFolder folder;
  const auto program = write_printer(folder.path());
  if (!program) {
    state.SkipWithError("writing the printing program");
    return;
  }
  IoThread agent_side;
  IoThread device_side;
  asio::thread_pool blocking(2);
  auto lookup = std::make_shared<transport::MemoryLookup>();
  const mesh::DeviceKey agent_key = *mesh::DeviceKey::generate();
  const mesh::DeviceKey device_key = *mesh::DeviceKey::generate();

  AgentSetup setup;
  setup.local = {device_key.id()};
  setup.audit = *Audit::in_memory(base::SystemClock::instance());
  setup.secret = agent_key;
  CommandContext context;
  context.blocking = &blocking;
  setup.services = command_services(std::move(context));
  Agent agent =
      make_agent(std::move(setup), agent_side.io.get_executor(), base::SystemClock::instance());
  auto served = bench::LoopbackAgent::serve(agent_side.io.get_executor(), std::move(agent),
                                            agent_key, *lookup);
  auto config = transport::testing::loopback_config({});
  config.lookups = {lookup};
  auto device = transport::Endpoint::bind(device_side.io.get_executor(),
                                          *device_key.transport_key(), std::move(config));
  if (!served || !device) {
    state.SkipWithError("binding the endpoints");
    return;
  }
  mesh::MeshNode node{mesh::NodeRuntime{device_side.io.get_executor(),
                                        device_side.io.get_executor(),
                                        &base::SystemClock::instance(),
                                        {},
                                        {}},
                      {},
                      *device,
                      lookup};
  const mesh::AgentTarget target{std::chrono::seconds(20), node, device_key, agent_key.id()};
  for (auto _ : state) {
    if (device_side.run(read_shell(target, program->string())) != OUTPUT_BYTES) {
      state.SkipWithError("output went missing");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(OUTPUT_BYTES * state.iterations()));
  device_side.run(close_endpoint(*device));
  agent_side.run(served->stop());
}

void BM_RawStream(benchmark::State& state) {
  transport::testing::run_raw_stream_benchmark(state, OUTPUT_BYTES, printed_sample());
}

// The printing program on a pseudo-terminal of its own, read in blocking reads of 64 KiB to its
// end: what the terminal itself carries, without any agent.
void BM_TerminalOutput(benchmark::State& state) {
  base::testing::TempFolder folder;
  const auto program = write_printer(folder.path());
  if (!program) {
    state.SkipWithError("writing the printing program");
    return;
  }
  asio::io_context io;
  base::Bytes buffer(std::size_t{1} << 16);
  for (auto _ : state) {
    sys::TerminalSpec spec;
    spec.program = program->string();
    spec.term = "xterm-256color";
    spec.cols = 200;
    spec.rows = 50;
    auto child = sys::start_on_pseudo_terminal(spec);
    if (!child) {
      state.SkipWithError("starting the printing program");
      break;
    }
    asio::posix::stream_descriptor terminal(io, child->terminal.release());
    std::uint64_t received = 0;
    for (;;) {
      boost::system::error_code error;
      received += terminal.read_some(asio::buffer(buffer), error);
      // The terminal fails its reads once the program's side is gone.
      if (error) {
        break;
      }
    }
    (void)child->process.reap_blocking();
    if (received != OUTPUT_BYTES) {
      state.SkipWithError("output went missing");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(OUTPUT_BYTES * state.iterations()));
}

BENCHMARK(BM_ShellOutputOverStream)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TerminalOutput)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawStream)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// A shell's output through its terminal and the agent's stream over the raw stream's bytes.
QUORVEL_BENCH_RATIO(shell_output_vs_stream, "BM_ShellOutputOverStream/iterations:1/real_time",
                    "BM_RawStream/iterations:1/real_time",
                    quorvel::base::testing::RatioOf::Throughput);
// What the agent's shell keeps of what a bare pseudo-terminal carries.
QUORVEL_BENCH_RATIO(shell_output_vs_terminal, "BM_ShellOutputOverStream/iterations:1/real_time",
                    "BM_TerminalOutput/iterations:1/real_time",
                    quorvel::base::testing::RatioOf::Throughput);
// The bound the pseudo-terminal sets, against the raw stream.
QUORVEL_BENCH_RATIO(terminal_output_vs_stream, "BM_TerminalOutput/iterations:1/real_time",
                    "BM_RawStream/iterations:1/real_time",
                    quorvel::base::testing::RatioOf::Throughput);

} // namespace
} // namespace quorvel::agent
