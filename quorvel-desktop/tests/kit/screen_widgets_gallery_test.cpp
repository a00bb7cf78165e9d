#include "quorvel/desktop/testing/window_programs.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace quorvel::desktop::screen_widgets_gallery_test {
namespace {

// The status lines, agent rows, choice lists and small widgets draw in a real window with
// OpenGL under Xvfb and leave their screenshot for a person to look at.
TEST(ScreenWidgets, TheGalleryDrawsThemAndSavesTheirScreenshot) {
  if (!testing::xvfb_available()) {
    GTEST_SKIP() << "xvfb-run is not installed";
  }
  const std::filesystem::path shot = testing::screenshots_folder() / "screen-widgets.png";
  std::filesystem::remove(shot);
  const std::string command = testing::under_xvfb(
      QUORVEL_PARTS_GALLERY, "--frames 3 --piece screen-widgets --screenshot " + shot.string());
  EXPECT_EQ(std::system(command.c_str()), 0);
  EXPECT_TRUE(std::filesystem::exists(shot));
}

} // namespace
} // namespace quorvel::desktop::screen_widgets_gallery_test
