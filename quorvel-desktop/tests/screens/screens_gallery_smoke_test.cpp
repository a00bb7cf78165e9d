#include "quorvel/desktop/testing/window_programs.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace quorvel::desktop::screens_gallery_smoke_test {
namespace {

// The Screens page draws in a real window with OpenGL under Xvfb, its picture written into a
// real texture, in each of its forms, and leaves the screenshots for a person to look at.
TEST(ScreensGallery, DrawsEachFormWithoutAnOpenGLErrorAndSavesItsScreenshot) {
  if (!testing::xvfb_available()) {
    GTEST_SKIP() << "xvfb-run is not installed";
  }
  for (const char* piece :
       {"chooser", "connecting", "showing", "keys-menu", "watching", "failed", "full-screen"}) {
    SCOPED_TRACE(piece);
    const std::filesystem::path shot =
        testing::screenshots_folder() / (std::string("screens-gallery-") + piece + ".png");
    std::filesystem::remove(shot);
    const std::string command =
        testing::under_xvfb(QUORVEL_SCREENS_GALLERY,
                            std::string("--piece ") + piece + " --screenshot " + shot.string());
    EXPECT_EQ(std::system(command.c_str()), 0);
    EXPECT_TRUE(std::filesystem::exists(shot));
  }
}

} // namespace
} // namespace quorvel::desktop::screens_gallery_smoke_test
