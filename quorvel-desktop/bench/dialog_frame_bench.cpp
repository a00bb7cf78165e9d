// dialog_frame_ms_over_machines_10000: CPU time of one frame of the App (its logic and its
// drawing into draw lists, no GPU) with 10 000 machines in the session on the Machines page and
// the What's new window over it, holding 200 releases of 20 items each: their list, and the
// newest one's notes beside it.
// dialog_added_ms: what the window adds to that frame, against frames without it measured in
// blocks interleaved with the frames with it, so that both meet the same load of the machine.

#include "bench_app.h"

#include "quorvel/desktop/help/help_columns.h"
#include "quorvel/desktop/help/release_notes.h"
#include "quorvel/desktop/kit/modal_dialog.h"
#include "quorvel/desktop/updates/update_dialog.h"

#include "quorvel/base/testing/bench_ratio.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <imgui.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <vector>

namespace quorvel::desktop::dialog_frame_bench {
namespace {

constexpr std::uint32_t MACHINES = 10'000;
constexpr int RELEASES = 200;
constexpr int ITEMS = 20;
// Frames per block of one kind; the first ones of a block, in which the window opens or goes,
// are not counted.
constexpr std::uint64_t BLOCK = 20;
constexpr std::uint64_t SETTLE = 3;

std::vector<ReleaseNotes> releases() {
  std::vector<ReleaseNotes> notes;
  for (int release = 0; release < RELEASES; ++release) {
    ReleaseNotes one{fmt::format("Quorvel 0.{}.0", RELEASES - release), {}};
    ReleaseSection added{"New", {}};
    ReleaseSection fixed{"Fixed", {}};
    for (int item = 0; item < ITEMS; ++item) {
      (item % 2 == 0 ? added : fixed)
          .items.push_back(fmt::format("Change {} of this release, told in one sentence that is "
                                       "long enough to wrap in the window",
                                       item));
    }
    one.sections = {std::move(added), std::move(fixed)};
    notes.push_back(std::move(one));
  }
  return notes;
}

void BM_DialogOverMachines(benchmark::State& state) {
  bench::HeadlessApp headless(Page::Machines);
  headless.publish_connected(bench::sample_machines(MACHINES));

  const std::vector<ReleaseNotes> notes = releases();
  const kit::ModalFrame modal = [](const kit::ModalRequest& request,
                                   const std::function<void()>& content) {
    return kit::show_modal_dialog(request.id, request.title, request.width, content);
  };
  WhatsNewWindow window{.unpublished_build = 321, .available_height = 560};
  // As the window shows them: the list of releases beside the chosen one's notes.
  const auto draw_notes = [&] {
    show_release_notes_columns(window.available_height, 0, notes, [&] {
      for (std::size_t release = 0; release < notes.size(); ++release) {
        ImGui::PushID(static_cast<int>(release));
        ImGui::Selectable(notes[release].title.c_str(), release == 0);
        ImGui::PopID();
      }
    });
  };

  double with_ms = 0;
  double without_ms = 0;
  std::uint64_t with_frames = 0;
  std::uint64_t without_frames = 0;
  std::uint64_t frame = 0;
  for (auto _ : state) {
    const bool with_dialog = (frame / BLOCK) % 2 == 0;
    const bool counted = frame % BLOCK >= SETTLE;
    const double before = bench::thread_cpu_ms();
    headless.app->run_logic();
    headless.ui.frame([&] {
      headless.app->draw_frame();
      if (with_dialog) {
        show_whats_new_window(window, modal, draw_notes);
      }
    });
    const double spent = bench::thread_cpu_ms() - before;
    // Once, outside the measure: the frame shows what it is said to.
    if (frame == BLOCK - 1 &&
        (!headless.ui.find_text("Quorvel 0.200.0") || !headless.ui.find_text("What's new"))) {
      state.SkipWithError("the window is not drawn");
      break;
    }
    if (counted) {
      (with_dialog ? with_ms : without_ms) += spent;
      ++(with_dialog ? with_frames : without_frames);
    }
    ++frame;
  }
  const double with_mean = with_ms / static_cast<double>(std::max<std::uint64_t>(with_frames, 1));
  const double without_mean =
      without_ms / static_cast<double>(std::max<std::uint64_t>(without_frames, 1));
  state.counters["dialog_frame_ms_over_machines_10000"] = with_mean;
  state.counters["dialog_added_ms"] = with_mean - without_mean;
}
BENCHMARK(BM_DialogOverMachines)->Unit(benchmark::kMillisecond)->Iterations(200);
QUORVEL_BENCH_FIGURE(dialog_frame_ms_over_machines_10000, "BM_DialogOverMachines/iterations:200",
                     "dialog_frame_ms_over_machines_10000");
QUORVEL_BENCH_FIGURE(dialog_added_ms, "BM_DialogOverMachines/iterations:200", "dialog_added_ms");

} // namespace
} // namespace quorvel::desktop::dialog_frame_bench
