// The log viewer over logs of 50 MB: a real `quorveld run` on loopback whose agent log holds
// 50 MB, and this app's own `app.log` of 50 MB. Prints
// - `figure logs_first_lines_ms_50mb`: from opening the machine's viewer to the end of the
//   first frame that draws its last line (the median of a few openings, each on a connection
//   of its own, as the viewer asks);
// - `figure logs_frame_ms_50mb`: the CPU time of one viewer frame with that end shown;
// - `figure logs_first_lines_ms_local_50mb`: the same first frame for this app's own log.

#include "log_viewer_fixture.h"

#include "quorvel/desktop/app_state/toasts.h"
#include "quorvel/desktop/testing/headless_ui.h"

#include "quorvel/base/testing/cpu_time.h"
#include "quorvel/base/testing/median.h"
#include "quorvel/base/testing/temp_folder.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace quorvel::control::e2e {
namespace {

constexpr std::size_t LOG_BYTES = 50 << 20;
constexpr int OPENINGS = 5;
constexpr int MEASURED_FRAMES = 200;
constexpr std::string_view LAST_LINE = "the last line of a long log";

// Appends lines of a busy program to `path` until it holds `bytes`, then `LAST_LINE`.
void fill_log(const std::filesystem::path& path, std::size_t bytes) {
  std::ofstream log(path, std::ios::app | std::ios::binary);
  std::size_t written = 0;
  for (std::uint64_t line = 0; written < bytes; ++line) {
    const std::string text =
        "2027-01-01T12:00:00.000Z INFO serving: connection " + std::to_string(line) +
        " from 6f2c…9a1d closed after 1204 ms, 48213 bytes in, 9120 bytes out\n";
    log << text;
    written += text.size();
  }
  log << LAST_LINE << '\n';
}

class LogViewerBench : public LogViewerFixture {
protected:
  // Draws the viewer frame after frame, running the viewer's tasks between frames, until a
  // frame drew `LAST_LINE`; the milliseconds from `opened` to the end of that frame, or none
  // when no frame drew it within a minute.
  std::optional<double> first_lines_ms(desktop::LogViewer& viewer,
                                       std::chrono::steady_clock::time_point opened) {
    const auto deadline = opened + std::chrono::minutes(1);
    while (std::chrono::steady_clock::now() < deadline) {
      io_.poll();
      ui_.frame([&] { desktop::show_machine_logs_panel(viewer, toasts_); });
      if (ui_.find_text(std::string(LAST_LINE))) {
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - opened)
            .count();
      }
    }
    return std::nullopt;
  }

  desktop::testing::HeadlessUi ui_{ImVec2(1280, 900)};
  desktop::Toasts toasts_;
};

TEST_F(LogViewerBench, TheViewerOverLogsOfFiftyMegabytes) {
  const ReadingPhone reading = phone_reading_a_machine();
  ASSERT_NE(reading.phone, nullptr);
  Machine* machine = reading.machine;
  Member* phone = reading.phone;
  fill_log(machine->state / "logs" / "agent.log", LOG_BYTES);

  std::vector<double> remote_ms;
  std::optional<desktop::LogViewer> shown;
  for (int opening = 0; opening < OPENINGS; ++opening) {
    shown.reset();
    const auto opened = std::chrono::steady_clock::now();
    shown = desktop::open_machine_log_viewer(reach(*phone), "nas", machine->id, false);
    const std::optional<double> ms = first_lines_ms(*shown, opened);
    ASSERT_TRUE(ms) << (shown->error ? *shown->error : "no error");
    remote_ms.push_back(*ms);
  }

  double frames_ms = 0;
  for (int frame = 0; frame < MEASURED_FRAMES; ++frame) {
    const double before = base::testing::thread_cpu_ms();
    ui_.frame([&] { desktop::show_machine_logs_panel(*shown, toasts_); });
    frames_ms += base::testing::thread_cpu_ms() - before;
  }
  ASSERT_TRUE(ui_.find_text(std::string(LAST_LINE)));
  shown.reset();

  base::testing::TempFolder app_folder;
  const std::filesystem::path app_log = app_folder.path() / "app.log";
  fill_log(app_log, LOG_BYTES);
  std::vector<double> local_ms;
  for (int opening = 0; opening < OPENINGS; ++opening) {
    const auto opened = std::chrono::steady_clock::now();
    desktop::LogViewer viewer = desktop::open_app_log_viewer(reach(*phone), app_log);
    const std::optional<double> ms = first_lines_ms(viewer, opened);
    ASSERT_TRUE(ms) << (viewer.error ? *viewer.error : "no error");
    local_ms.push_back(*ms);
  }

  std::printf("figure logs_first_lines_ms_50mb %.1f\n", base::testing::median(remote_ms));
  std::printf("figure logs_frame_ms_50mb %.3f\n", frames_ms / MEASURED_FRAMES);
  std::printf("figure logs_first_lines_ms_local_50mb %.1f\n", base::testing::median(local_ms));
}

} // namespace
} // namespace quorvel::control::e2e
