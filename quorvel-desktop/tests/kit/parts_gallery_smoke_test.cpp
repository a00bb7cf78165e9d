#include "quorvel/desktop/testing/window_programs.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace quorvel::desktop::parts_gallery_smoke_test {
namespace {

// Each piece of pages draws in a real window with OpenGL under Xvfb and leaves its screenshot
// for a person to look at.
TEST(PartsGallery, DrawsEachPieceAndSavesItsScreenshot) {
  if (!testing::xvfb_available()) {
    GTEST_SKIP() << "xvfb-run is not installed";
  }
  for (const char* piece :
       {"header", "empty", "rows", "lists", "marks", "cards", "confirm", "small"}) {
    SCOPED_TRACE(piece);
    const std::filesystem::path shot =
        testing::screenshots_folder() / (std::string("dialogs-parts-") + piece + ".png");
    std::filesystem::remove(shot);
    const std::string command =
        testing::under_xvfb(QUORVEL_PARTS_GALLERY, std::string("--frames 3 --piece ") + piece +
                                                       " --screenshot " + shot.string());
    EXPECT_EQ(std::system(command.c_str()), 0);
    EXPECT_TRUE(std::filesystem::exists(shot));
  }
}

} // namespace
} // namespace quorvel::desktop::parts_gallery_smoke_test
