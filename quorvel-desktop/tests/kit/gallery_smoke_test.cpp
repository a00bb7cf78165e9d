#include "quorvel/desktop/testing/window_programs.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace quorvel::desktop::kit {
namespace {

// The gallery draws every control, piece and icon in a real window with OpenGL under Xvfb.
TEST(KitGallery, DrawsAFrameWithoutAnOpenGLError) {
  if (!testing::xvfb_available()) {
    GTEST_SKIP() << "xvfb-run is not installed";
  }
  for (const char* page : {"1", "2"}) {
    SCOPED_TRACE(page);
    const std::string command =
        testing::under_xvfb(QUORVEL_KIT_GALLERY, std::string("--frames 2 --page ") + page);
    EXPECT_EQ(std::system(command.c_str()), 0);
  }
}

// The lines of devices, the map's selection panels and a waiting device's code, saved for a
// person to look at.
TEST(KitGallery, DrawsTheDeviceAndMapPiecesAndSavesTheirScreenshot) {
  if (!testing::xvfb_available()) {
    GTEST_SKIP() << "xvfb-run is not installed";
  }
  const std::filesystem::path shot = testing::screenshots_folder() / "network-client-pieces.png";
  std::filesystem::remove(shot);
  const std::string command = testing::under_xvfb(
      QUORVEL_KIT_GALLERY, std::string("--frames 3 --page 3 --screenshot ") + shot.string());
  EXPECT_EQ(std::system(command.c_str()), 0);
  EXPECT_TRUE(std::filesystem::exists(shot));
}

// The Files page's small widgets and the rows, tiles and buttons that other pages draw, saved
// for a person to look at.
TEST(KitGallery, DrawsTheFilesWidgetsAndOtherPagesRowsAndSavesTheirScreenshot) {
  if (!testing::xvfb_available()) {
    GTEST_SKIP() << "xvfb-run is not installed";
  }
  const std::filesystem::path shot = testing::screenshots_folder() / "files-widgets.png";
  std::filesystem::remove(shot);
  const std::string command = testing::under_xvfb(
      QUORVEL_KIT_GALLERY, std::string("--frames 3 --page 4 --screenshot ") + shot.string());
  EXPECT_EQ(std::system(command.c_str()), 0);
  EXPECT_TRUE(std::filesystem::exists(shot));
}

} // namespace
} // namespace quorvel::desktop::kit
