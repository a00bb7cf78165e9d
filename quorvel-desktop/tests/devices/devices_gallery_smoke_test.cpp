#include "quorvel/desktop/testing/window_programs.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace quorvel::desktop::devices_gallery_smoke_test {
namespace {

// The Devices page draws in a real window with OpenGL under Xvfb, its attached ports in each
// state and the form without a machine, and leaves the screenshots for a person to look at.
TEST(DevicesGallery, DrawsEachPieceWithoutAnOpenGLErrorAndSavesItsScreenshot) {
  if (!testing::xvfb_available()) {
    GTEST_SKIP() << "xvfb-run is not installed";
  }
  for (const char* piece : {"attached", "no-machine"}) {
    SCOPED_TRACE(piece);
    const std::filesystem::path shot =
        testing::screenshots_folder() / (std::string("ports-devices-gallery-") + piece + ".png");
    std::filesystem::remove(shot);
    const std::string command =
        testing::under_xvfb(QUORVEL_DEVICES_GALLERY,
                            std::string("--piece ") + piece + " --screenshot " + shot.string());
    EXPECT_EQ(std::system(command.c_str()), 0);
    EXPECT_TRUE(std::filesystem::exists(shot));
  }
}

} // namespace
} // namespace quorvel::desktop::devices_gallery_smoke_test
