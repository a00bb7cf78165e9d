// The whole way from taking a picture of an X screen to the parts ready to send, as the capture
// loop does it for a full-screen change at 1920 by 1080, on an Xvfb screen of the benchmark's own:
// `figure screen_capture_to_send_ms`, the median over the pictures taken.

#include "quorvel/screen/picture_changes.h"
#include "quorvel/screen/picture_encoder.h"

#include "quorvel/sys/screen_capture.h"

#include "quorvel/desktop/testing/window_programs.h"

#include "quorvel/base/testing/median.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

namespace quorvel::control::e2e {
namespace {

constexpr int CAPTURES = 50;
constexpr int JPEG_QUALITY = 70;

TEST(ScreenCaptureBench, AFullScreenPictureIsTakenAndPackedForSending) {
  const std::unique_ptr<desktop::testing::XvfbScreen> screen =
      desktop::testing::XvfbScreen::start("1920x1080x24");
  if (!screen) {
    GTEST_SKIP() << "Xvfb did not start";
  }
  auto capture = sys::open_screen_capture(screen->display());
  ASSERT_TRUE(capture) << capture.error().chain_text();
  auto monitors = (*capture)->monitors();
  ASSERT_TRUE(monitors && !monitors->empty());
  const sys::DisplayMonitor monitor = monitors->front();
  screen::Picture picture{monitor.width, monitor.height, {}};
  screen::KeptPicture kept;
  std::vector<double> taken_ms;
  for (int i = 0; i < CAPTURES; ++i) {
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE((*capture)->capture(monitor, picture.pixels));
    // Whole every time: the cost of a full-screen change.
    kept.forget();
    const auto rectangles = kept.take_changes(picture, JPEG_QUALITY);
    auto parts = screen::encode_parts(kept.picture(), rectangles, JPEG_QUALITY);
    ASSERT_TRUE(parts);
    const std::chrono::duration<double, std::milli> taken =
        std::chrono::steady_clock::now() - started;
    taken_ms.push_back(taken.count());
  }
  std::printf("figure screen_capture_to_send_ms %.3f\n", base::testing::median(taken_ms));
}

} // namespace
} // namespace quorvel::control::e2e
