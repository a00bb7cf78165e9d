// A shell on a real agent printing 1 GiB, read by a device over loopback through the mesh's
// shell client, against one raw QUIC stream moving 1 GiB in the same run. The agent and the
// device each run on a thread of their own. The shell's program writes a 16 MiB sample of
// bytes that do not compress 64 times through its pseudo-terminal, with the terminal's output
// processing off so that every byte arrives as written; bytes_per_second is the output over
// the time from asking for the shell to its exit. The system's pseudo-terminals hand over what
// a program writes in pieces of about 4 KiB, one wake-up of the reader and of the kernel's
// worker that refills the terminal each, which bounds this figure well below the stream's: the
// same program read straight from a pseudo-terminal of its own, with nothing else in the way,
// shows the bound in the same run. shell_output_vs_terminal compares the two in pairs taken in
// turns (BM_ShellOutputPairs), each side timed until its last byte of output arrived.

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
#include "quorvel/base/testing/bench_pairs.h"
#include "quorvel/base/testing/bench_ratio.h"
#include "quorvel/base/testing/temp_folder.h"

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::agent {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using transport::testing::IoThread;
using SteadyTime = std::chrono::steady_clock::time_point;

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

// What one reading of the program's output took in.
struct OutputRead {
  std::uint64_t received = 0;
  // When the reading began, and when its last byte of output came (none before one came).
  SteadyTime started;
  std::optional<SteadyTime> last_byte;

  double seconds_to_last_byte() const {
    return last_byte ? std::chrono::duration<double>(*last_byte - started).count() : 0;
  }
};

// Starts the shell and reads its output to its exit.
asio::awaitable<OutputRead> read_shell(mesh::AgentTarget target, std::string program) {
  OutputRead read{.started = std::chrono::steady_clock::now()};
  mesh::ShellOptions options;
  options.program = std::move(program);
  options.cols = 200;
  options.rows = 50;
  auto started = co_await mesh::start_shell_session(target, std::move(options));
  if (!started) {
    co_return read;
  }
  for (;;) {
    auto next = co_await proto::receive_typed_message<proto::ShellOutput>(started->stream.recv);
    if (!next) {
      break;
    }
    if (auto* data = std::get_if<proto::ShellOutput::Data>(&next->value)) {
      read.received += data->bytes.size();
      read.last_byte = std::chrono::steady_clock::now();
      continue;
    }
    break;
  }
  co_await mesh::close_shell_stream(base::SystemClock::instance(), std::move(started->connection),
                                    std::move(started->stream));
  co_return read;
}

asio::awaitable<void> close_endpoint(transport::Endpoint endpoint) {
  co_await endpoint.close();
}

// A real agent serving shells, and a device whose mesh node asks it for them; each on a thread
// of its own.
class ShellRun {
public:
  // Sets up both sides; false, with the benchmark told why, when that fails.
  bool start(benchmark::State& state) {
    program_ = write_printer(folder_.path());
    if (!program_) {
      state.SkipWithError("writing the printing program");
      return false;
    }
    AgentSetup setup;
    setup.local = {device_key_.id()};
    setup.audit = *Audit::in_memory(base::SystemClock::instance());
    setup.secret = agent_key_;
    CommandContext context;
    context.blocking = &blocking_;
    setup.services = command_services(std::move(context));
    Agent agent =
        make_agent(std::move(setup), agent_side_.io.get_executor(), base::SystemClock::instance());
    auto served = bench::LoopbackAgent::serve(agent_side_.io.get_executor(), std::move(agent),
                                              agent_key_, *lookup_);
    auto config = transport::testing::loopback_config({});
    config.lookups = {lookup_};
    auto device = transport::Endpoint::bind(device_side_.io.get_executor(),
                                            *device_key_.transport_key(), std::move(config));
    if (!served || !device) {
      state.SkipWithError("binding the endpoints");
      return false;
    }
    served_.emplace(std::move(*served));
    device_.emplace(std::move(*device));
    node_.emplace(mesh::MeshNode{mesh::NodeRuntime{device_side_.io.get_executor(),
                                                   device_side_.io.get_executor(),
                                                   &base::SystemClock::instance(),
                                                   {},
                                                   {}},
                                 {},
                                 *device_,
                                 lookup_});
    return true;
  }

  ShellRun() = default;
  ShellRun(const ShellRun&) = delete;
  ShellRun& operator=(const ShellRun&) = delete;
  ~ShellRun() {
    if (device_) {
      device_side_.run(close_endpoint(*device_));
    }
    if (served_) {
      agent_side_.run(served_->stop());
    }
  }

  // One shell printing the whole output, read on the device's thread to its exit.
  OutputRead read_one() {
    const mesh::AgentTarget target{std::chrono::seconds(20), *node_, device_key_, agent_key_.id()};
    return device_side_.run(read_shell(target, program_->string()));
  }

  const fs::path& program() const { return *program_; }

private:
  base::testing::TempFolder folder_;
  std::optional<fs::path> program_;
  IoThread agent_side_;
  IoThread device_side_;
  asio::thread_pool blocking_{2};
  std::shared_ptr<transport::MemoryLookup> lookup_ = std::make_shared<transport::MemoryLookup>();
  const mesh::DeviceKey agent_key_ = *mesh::DeviceKey::generate();
  const mesh::DeviceKey device_key_ = *mesh::DeviceKey::generate();
  std::optional<bench::LoopbackAgent> served_;
  std::optional<transport::Endpoint> device_;
  std::optional<mesh::MeshNode> node_;
};

// The time from asking for the shell to its exit.
void BM_ShellOutputOverStream(benchmark::State& state) {
  ShellRun run;
  if (!run.start(state)) {
    return;
  }
  for (auto _ : state) {
    if (run.read_one().received != OUTPUT_BYTES) {
      state.SkipWithError("output went missing");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(OUTPUT_BYTES * state.iterations()));
}

void BM_RawStream(benchmark::State& state) {
  transport::testing::run_raw_stream_benchmark(state, OUTPUT_BYTES, printed_sample());
}

// The printing program on a pseudo-terminal of its own, read in blocking reads of 64 KiB until
// the program's side is gone: what the terminal itself carries, without any agent.
std::optional<OutputRead> read_terminal(const fs::path& program, asio::io_context& io,
                                        base::Bytes& buffer) {
  OutputRead read{.started = std::chrono::steady_clock::now()};
  sys::TerminalSpec spec;
  spec.program = program.string();
  spec.term = "xterm-256color";
  spec.cols = 200;
  spec.rows = 50;
  auto child = sys::start_on_pseudo_terminal(spec);
  if (!child) {
    return std::nullopt;
  }
  asio::posix::stream_descriptor terminal(io, child->terminal.release());
  for (;;) {
    boost::system::error_code error;
    const std::size_t got = terminal.read_some(asio::buffer(buffer), error);
    if (got > 0) {
      read.received += got;
      read.last_byte = std::chrono::steady_clock::now();
    }
    // The terminal fails its reads once the program's side is gone.
    if (error) {
      break;
    }
  }
  (void)child->process.reap_blocking();
  return read;
}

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
    const std::optional<OutputRead> read = read_terminal(*program, io, buffer);
    if (!read) {
      state.SkipWithError("starting the printing program");
      break;
    }
    if (read->received != OUTPUT_BYTES) {
      state.SkipWithError("output went missing");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(OUTPUT_BYTES * state.iterations()));
}

constexpr int PAIRS = 5;

// Pairs of readings of the same output, one through the agent's shell and one straight from a
// pseudo-terminal, right after each other and in turns which goes first. The same binary reads
// 0.6 to 1.2 in single runs: how often the kernel's terminal worker and the reader wait for each
// other swings from run to run, and a loaded machine swings more. Each side is timed from its
// start until its last byte of output arrived: the shell's exit comes LAST_OUTPUT_WAIT after the
// program's end, which is no output moving. shell_output_vs_terminal is the median over the
// pairs of the shell's throughput against the terminal's, lowest_pair the lowest.
void BM_ShellOutputPairs(benchmark::State& state) {
  ShellRun run;
  if (!run.start(state)) {
    return;
  }
  asio::io_context io;
  base::Bytes buffer(std::size_t{1} << 16);
  for (auto _ : state) {
    // Way 0 the shell's, way 1 the terminal's.
    const base::testing::PairedSeconds paired =
        base::testing::measure_pairs(PAIRS, [&](int way) -> std::optional<double> {
          std::optional<OutputRead> read = way == 0 ? std::optional<OutputRead>(run.read_one())
                                                    : read_terminal(run.program(), io, buffer);
          if (!read || read->received != OUTPUT_BYTES) {
            return std::nullopt;
          }
          return read->seconds_to_last_byte();
        });
    if (paired.ratios.size() != PAIRS) {
      state.SkipWithError("output went missing");
      return;
    }
    base::testing::report_pairs(state, paired, "shell_output_vs_terminal", OUTPUT_BYTES,
                                {"shell_bytes_per_second", "terminal_bytes_per_second"});
  }
}

BENCHMARK(BM_ShellOutputOverStream)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TerminalOutput)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawStream)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ShellOutputPairs)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// A shell's output through its terminal and the agent's stream over the raw stream's bytes.
QUORVEL_BENCH_RATIO(shell_output_vs_stream, "BM_ShellOutputOverStream/iterations:1/real_time",
                    "BM_RawStream/iterations:1/real_time",
                    quorvel::base::testing::RatioOf::Throughput);
// What the agent's shell keeps of what a bare pseudo-terminal carries.
QUORVEL_BENCH_MEASURED_RATIO(shell_output_vs_terminal, "BM_ShellOutputPairs/iterations:1/real_time",
                             "shell_output_vs_terminal");
// The bound the pseudo-terminal sets, against the raw stream.
QUORVEL_BENCH_RATIO(terminal_output_vs_stream, "BM_TerminalOutput/iterations:1/real_time",
                    "BM_RawStream/iterations:1/real_time",
                    quorvel::base::testing::RatioOf::Throughput);

} // namespace
} // namespace quorvel::agent
