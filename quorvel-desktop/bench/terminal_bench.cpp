// The terminal emulator and its pane.
// output_mb_per_s: real shell output, recorded once on a 200 × 50 pseudo-terminal, fed to a
// pane's terminal in 64 KiB pieces as the shell session task feeds it, while another thread
// paints the pane every 16 ms under the screen's lock; MB of output per second of wall time.
// Each kind of output is its own counter; the figure is the slowest kind.
// pane_frame_ms: CPU time of one page frame painting four 100 × 30 panes of coloured output,
// box drawing and wide characters.
// rewrap_ms: 5000 lines of 200 columns re-wrapped to 80.

#include "bench_app.h"

#include "quorvel/desktop/pane/cell_painter.h"
#include "quorvel/desktop/term/terminal_screen.h"
#include "quorvel/desktop/term/terminal_shared.h"
#include "quorvel/desktop/testing/draw_canvas.h"

#include "quorvel/sys/pseudo_terminal.h"

#include "quorvel/base/testing/bench_ratio.h"
#include "quorvel/base/testing/temp_folder.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quorvel::desktop::terminal_bench {
namespace {

constexpr std::uint16_t RECORD_COLS = 200;
constexpr std::uint16_t RECORD_ROWS = 50;
constexpr std::size_t PIECE = 64 * 1024;
// What one recording keeps at most, and what each kind feeds at least (a short recording
// again and again).
constexpr std::size_t RECORDING_LIMIT = 16 * 1024 * 1024;
constexpr std::size_t FED_AT_LEAST = 16 * 1024 * 1024;
constexpr auto PAINT_EVERY = std::chrono::milliseconds(16);

// What `script` writes on a pseudo-terminal of the recording's size, up to the limit.
std::string record_on_pseudo_terminal(const std::string& script) {
  auto started = sys::start_on_pseudo_terminal({.program = "/bin/sh",
                                                .arguments = {"-c", script},
                                                .term = "xterm-256color",
                                                .cols = RECORD_COLS,
                                                .rows = RECORD_ROWS});
  if (!started) {
    return {};
  }
  std::string output;
  std::array<char, 65536> buffer{};
  while (output.size() < RECORDING_LIMIT) {
    const ssize_t got = ::read(started->terminal.get(), buffer.data(), buffer.size());
    if (got > 0) {
      output.append(buffer.data(), static_cast<std::size_t>(got));
    } else if (got < 0 && errno == EINTR) {
      continue;
    } else {
      break; // the program ended: no other side any more
    }
  }
  started->process.kill_group();
  (void)started->process.reap_blocking();
  output.resize(std::min(output.size(), RECORDING_LIMIT));
  return output;
}

// Lines as a program drawing tables and trees writes them: box drawing, CJK and other wide
// characters, a combining mark now and then, some colour.
std::string wide_and_box_text() {
  static constexpr std::array<std::string_view, 6> WORDS = {
      "名前", "ファイル", "서버", "状态", "🚀", "réseau",
  };
  std::string text;
  for (int line = 0; text.size() < 4 * 1024 * 1024; ++line) {
    if (line % 20 == 0) {
      text += "┌";
      for (int i = 0; i < 60; ++i) {
        text += "─┬";
      }
      text += "┐\n";
    }
    text += "│ ";
    for (int cell = 0; cell < 14; ++cell) {
      const std::string_view word = WORDS[static_cast<std::size_t>(line + cell) % WORDS.size()];
      if (cell % 4 == 1) {
        text += fmt::format("\x1b[3{}m{}\x1b[0m", 1 + cell % 6, word);
      } else {
        text += word;
      }
      text += cell % 5 == 0 ? " e\xcc\x81 │ " : " │ ";
    }
    text += "╰──╯ ▒░█\n";
  }
  return text;
}

struct Recording {
  std::string name;
  std::string bytes;
};

const std::vector<Recording>& recordings() {
  static const std::vector<Recording> all = [] {
    std::vector<Recording> out;
    out.push_back({"ls", record_on_pseudo_terminal("ls -lR --color=always /usr/share")});
    out.push_back({"find", record_on_pseudo_terminal("find /usr/lib")});
    base::testing::TempFolder folder;
    const auto file = folder.path() / "wide.txt";
    std::ofstream(file, std::ios::binary) << wide_and_box_text();
    out.push_back({"wide", record_on_pseudo_terminal("cat '" + file.string() + "'")});
    out.push_back({"top", record_on_pseudo_terminal("timeout --foreground 2 top -d 0.05")});
    return out;
  }();
  return all;
}

// What a pane paints into.
struct Canvas : testing::DrawCanvas {
  void paint(const TerminalScreen& screen) {
    list._ResetForNewFrame();
    list.PushClipRectFullScreen();
    paint_screen({list, {font, font}, 1}, {0, 0}, terminal_cell_metrics({font, font}, 13, 1),
                 screen, cursor_style::Focused{TERMINAL_FOREGROUND});
  }
};

// Seconds to feed `bytes` (again until FED_AT_LEAST) in pieces to a 200 × 50 pane's terminal
// while a painter paints it every 16 ms; `fed` the bytes fed.
double feed_while_painting(std::string_view bytes, std::size_t& fed) {
  auto shared = std::make_shared<TerminalShared>();
  shared->with_screen([](TerminalScreen& screen) { screen.set_size(RECORD_ROWS, RECORD_COLS); });
  std::atomic<bool> feeding{true};
  std::thread painter([&] {
    Canvas canvas;
    auto next = std::chrono::steady_clock::now();
    while (feeding.load()) {
      shared->with_screen([&](const TerminalScreen& screen) { canvas.paint(screen); });
      next += PAINT_EVERY;
      std::this_thread::sleep_until(next);
    }
  });
  const auto start = std::chrono::steady_clock::now();
  fed = 0;
  while (fed < FED_AT_LEAST) {
    for (std::size_t at = 0; at < bytes.size(); at += PIECE) {
      const std::string_view piece = bytes.substr(at, PIECE);
      benchmark::DoNotOptimize(shared->feed_output(piece));
      fed += piece.size();
    }
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  feeding.store(false);
  painter.join();
  return seconds;
}

void BM_TerminalOutput(benchmark::State& state) {
  const std::vector<Recording>& all = recordings();
  for (const Recording& recording : all) {
    // A program that ended at once (one that found no terminal it could use) leaves a few
    // bytes that would measure only the cost of a call.
    if (recording.bytes.size() < PIECE) {
      state.SkipWithError(
          fmt::format("{} wrote {} bytes only", recording.name, recording.bytes.size()).c_str());
      return;
    }
  }
  std::vector<double> seconds(all.size(), 0);
  std::vector<double> bytes(all.size(), 0);
  for (auto _ : state) {
    for (std::size_t kind = 0; kind < all.size(); ++kind) {
      std::size_t fed = 0;
      seconds[kind] += feed_while_painting(all[kind].bytes, fed);
      bytes[kind] += static_cast<double>(fed);
    }
  }
  double slowest = -1;
  for (std::size_t kind = 0; kind < all.size(); ++kind) {
    const double rate = bytes[kind] / 1e6 / seconds[kind];
    state.counters[all[kind].name + "_mb_per_s"] = rate;
    slowest = slowest < 0 ? rate : std::min(slowest, rate);
  }
  state.counters["mb_per_s"] = slowest;
}
BENCHMARK(BM_TerminalOutput)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

// Fills a screen of `rows` × `cols` with lines of coloured words, box drawing and wide
// characters, as a program's listing leaves it.
void fill_mixed(TerminalScreen& screen, std::uint16_t rows, std::uint16_t cols) {
  std::string text;
  for (int line = 0; line < rows * 2; ++line) {
    std::string row;
    int used = 0;
    for (int word = 0; used + 12 < cols; ++word) {
      switch ((line + word) % 4) {
      case 0:
        row += fmt::format("\x1b[1;3{}mfile{:03}\x1b[0m ", 1 + word % 7, word);
        used += 8;
        break;
      case 1:
        row += "│─┼─ ";
        used += 5;
        break;
      case 2:
        row += "名前表 ";
        used += 7;
        break;
      case 3:
        row += fmt::format("\x1b[38;5;{};48;5;{}mdata\x1b[0m ", 100 + word, 16 + line % 200);
        used += 5;
        break;
      }
    }
    text += row;
    text += "\r\n";
  }
  screen.process(text);
}

void BM_TerminalPaneFrame(benchmark::State& state) {
  constexpr std::uint16_t PANE_ROWS = 30;
  constexpr std::uint16_t PANE_COLS = 100;
  testing::HeadlessUi ui({1600, 1000});
  std::vector<std::shared_ptr<TerminalShared>> panes;
  for (int pane = 0; pane < 4; ++pane) {
    auto shared = std::make_shared<TerminalShared>();
    shared->with_screen([&](TerminalScreen& screen) {
      screen.set_size(PANE_ROWS, PANE_COLS);
      fill_mixed(screen, PANE_ROWS, PANE_COLS);
    });
    panes.push_back(std::move(shared));
  }
  const auto page = [&] {
    ImFont* font = ImGui::GetFont();
    const CellMetrics metrics = terminal_cell_metrics({font, font}, font->FontSize, 1);
    ImDrawList& list = *ImGui::GetWindowDrawList();
    for (std::size_t pane = 0; pane < panes.size(); ++pane) {
      const ImVec2 origin{static_cast<float>(pane % 2) * metrics.cell_width * PANE_COLS,
                          static_cast<float>(pane / 2) * metrics.cell_height * PANE_ROWS};
      panes[pane]->with_screen([&](const TerminalScreen& screen) {
        paint_screen({list, {font, font}, 1}, origin, metrics, screen,
                     pane == 0 ? CursorStyle{cursor_style::Focused{TERMINAL_FOREGROUND}}
                               : CursorStyle{cursor_style::Unfocused{}});
      });
    }
  };
  ui.frame(page);
  double total_ms = 0;
  std::int64_t frames = 0;
  for (auto _ : state) {
    const double start = bench::thread_cpu_ms();
    ui.frame(page);
    total_ms += bench::thread_cpu_ms() - start;
    ++frames;
  }
  state.counters["frame_ms"] = total_ms / static_cast<double>(frames);
}
BENCHMARK(BM_TerminalPaneFrame)->Iterations(300)->Unit(benchmark::kMillisecond);

void BM_TerminalRewrap(benchmark::State& state) {
  constexpr std::uint16_t WIDE = 200;
  constexpr std::size_t LINES = 5000;
  TerminalScreen wide(RECORD_ROWS, WIDE, TERMINAL_SCROLLBACK_LINES);
  std::string text;
  for (std::size_t line = 0; line < LINES; ++line) {
    std::string row = fmt::format("\x1b[3{}m{:05} ", 1 + line % 7, line);
    row += "\x1b[0m";
    while (row.size() < WIDE + 9) {
      row += "word ";
    }
    row.resize(WIDE + 9); // the style sequences take nine bytes and no cell
    text += row;
    text += "\r\n";
  }
  wide.process(text);
  double total_ms = 0;
  std::int64_t runs = 0;
  for (auto _ : state) {
    const double start = bench::thread_cpu_ms();
    TerminalScreen narrow = rewrap_main_screen(wide, 80, TERMINAL_SCROLLBACK_LINES);
    total_ms += bench::thread_cpu_ms() - start;
    benchmark::DoNotOptimize(narrow);
    ++runs;
  }
  state.counters["rewrap_ms"] = total_ms / static_cast<double>(runs);
}
BENCHMARK(BM_TerminalRewrap)->Iterations(10)->Unit(benchmark::kMillisecond);

QUORVEL_BENCH_FIGURE(terminal_output_mb_per_s, "BM_TerminalOutput/iterations:2/real_time",
                     "mb_per_s");
QUORVEL_BENCH_FIGURE(terminal_pane_frame_ms, "BM_TerminalPaneFrame/iterations:300", "frame_ms");
QUORVEL_BENCH_FIGURE(terminal_rewrap_ms, "BM_TerminalRewrap/iterations:10", "rewrap_ms");

} // namespace
} // namespace quorvel::desktop::terminal_bench
