// Commands as peers run them: Exec of `true` end to end (plan, start, capture, reap, answer)
// and the output of a shell through its pseudo-terminal into the session's kept output.

#include "quorvel/agent/commands/exec_request.h"
#include "quorvel/agent/commands/shell_session.h"

#include "quorvel/base/testing/bench_ratio.h"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <future>

namespace quorvel::agent {
namespace {

namespace asio = boost::asio;

template <class T> T run_on(asio::io_context& io, asio::awaitable<T> task) {
  std::future<T> done = asio::co_spawn(io, std::move(task), asio::use_future);
  io.restart();
  while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    io.run_one_for(std::chrono::milliseconds(10));
  }
  return done.get();
}

void BM_ExecTrue(benchmark::State& state) {
  asio::io_context io;
  CommandContext context;
  for (auto _ : state) {
    proto::AgentReply reply =
        run_on(io, run_exec(context, proto::EndpointId{}, {.argv = {"true"}}, std::nullopt));
    if (!std::holds_alternative<proto::ExecResult>(reply.value)) {
      state.SkipWithError("the command did not run");
      return;
    }
  }
  state.counters["execs_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ExecTrue)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
QUORVEL_BENCH_FIGURE(exec_true_per_second, "BM_ExecTrue/min_time:2.000/real_time",
                     "execs_per_second");

asio::awaitable<bool> until_ended(std::shared_ptr<Session> session) {
  for (;;) {
    std::uint64_t seen = session->changes().current().version;
    if (session->exit()) {
      co_return true;
    }
    (void)co_await session->changes().changed_since(seen);
  }
}

void BM_ShellOutput(benchmark::State& state) {
  constexpr std::uint64_t BYTES = 64ull * 1024 * 1024;
  asio::io_context io;
  for (auto _ : state) {
    auto session = spawn_pty_session(
        io.get_executor(), base::SystemClock::instance(),
        {.cols = 200,
         .rows = 50,
         .argv = {{"/bin/sh", "-c", "head -c " + std::to_string(BYTES) + " /dev/zero"}}},
        crypto::EndpointId{}, CommandPlan{CommandPlan::Direct{}});
    if (!session) {
      state.SkipWithError("the shell did not start");
      return;
    }
    run_on(io, until_ended(*session));
    if ((*session)->output_window().end != BYTES) {
      state.SkipWithError("output went missing");
      return;
    }
  }
  state.counters["shell_bytes_per_second"] = benchmark::Counter(
      static_cast<double>(state.iterations() * BYTES), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ShellOutput)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
QUORVEL_BENCH_FIGURE(shell_output_bytes_per_second, "BM_ShellOutput/min_time:2.000/real_time",
                     "shell_bytes_per_second");

} // namespace
} // namespace quorvel::agent
