// Rendering a problem report whose log holds 300 lines of 2000 characters, with 5000 names the
// app knows: the work the app does on its window thread before it shows the report.
// report_render_ms is the time of one rendering, the known words' collection included.

#include "quorvel/mesh/scrub/known_words.h"
#include "quorvel/mesh/scrub/report_text.h"

#include "quorvel/mesh/report/crash.h"

#include "quorvel/base/testing/bench_ratio.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <string>

namespace quorvel::mesh::scrub {
namespace {

constexpr int LOG_LINES = 300;
constexpr std::size_t LINE_CHARACTERS = 2000;
constexpr int KNOWN_NAMES = 5000;

report::Crash large_report() {
  report::Crash crash{.program = "app",
                      .version = "0.5.0-beta (build 314)",
                      .build = 314,
                      .os = "linux",
                      .os_version = "Debian GNU/Linux 12 (bookworm), Linux 6.1.0-18-amd64",
                      .arch = "x86_64",
                      .thread = "main",
                      .message = "lost the window"};
  for (int i = 0; i < LOG_LINES; ++i) {
    std::string line = fmt::format(
        "2026-12-28T07:{:02}:00.000Z  INFO quorvel::desktop::session{{peer=pc-{}}}: ", i % 60, i);
    for (int word = 0; line.size() < LINE_CHARACTERS; ++word) {
      line += fmt::format("synced {} files from office-{} at 10.0.{}.{} for user{}@corp.example ",
                          word, word % 40, word % 250, i % 250, word % 70);
    }
    line.resize(LINE_CHARACTERS);
    crash.log += line + "\n";
  }
  return crash;
}

void BM_ReportRender(benchmark::State& state) {
  const report::Crash crash = large_report();
  double total_ms = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    Scrubber scrubber;
    for (int i = 0; i < KNOWN_NAMES; ++i) {
      add_scrub_word(scrubber, fmt::format("device-{:04} of Team{}", i, i % 97), "device");
    }
    benchmark::DoNotOptimize(scrubbed_report_text(crash, scrubber));
    total_ms +=
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  }
  state.counters["report_render_ms"] = total_ms / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ReportRender)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace
} // namespace quorvel::mesh::scrub

QUORVEL_BENCH_FIGURE(report_render_ms, "BM_ReportRender/iterations:3", "report_render_ms");
