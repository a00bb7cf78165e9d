#include "quorvel/desktop/testing/window_programs.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace quorvel::desktop::access_gallery_smoke_test {
namespace {

// The Access page draws in a real window with OpenGL under Xvfb: its rules, the rule editor and
// the removal's confirmation, and leaves the screenshots for a person to look at.
TEST(AccessGallery, DrawsEachPieceWithoutAnOpenGLErrorAndSavesItsScreenshot) {
  if (!testing::xvfb_available()) {
    GTEST_SKIP() << "xvfb-run is not installed";
  }
  for (const char* piece : {"rules", "rule-editor", "remove-rule"}) {
    SCOPED_TRACE(piece);
    const std::filesystem::path shot =
        testing::screenshots_folder() / (std::string("access-") + piece + ".png");
    std::filesystem::remove(shot);
    const std::string command = testing::under_xvfb(
        QUORVEL_ACCESS_GALLERY, std::string("--piece ") + piece + " --screenshot " + shot.string());
    EXPECT_EQ(std::system(command.c_str()), 0);
    EXPECT_TRUE(std::filesystem::exists(shot));
  }
}

} // namespace
} // namespace quorvel::desktop::access_gallery_smoke_test
