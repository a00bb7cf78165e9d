#include "quorvel/desktop/testing/window_programs.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace quorvel::desktop::people_gallery_smoke_test {
namespace {

// The People page's and the machines' dialogs and the Membership section draw in a real window
// with OpenGL under Xvfb and leave their screenshots for a person to look at.
TEST(PeopleGallery, DrawsEachPieceAndSavesItsScreenshot) {
  if (!testing::xvfb_available()) {
    GTEST_SKIP() << "xvfb-run is not installed";
  }
  for (const char* piece : {"invite", "confirm", "add-by-id", "machine", "membership"}) {
    SCOPED_TRACE(piece);
    const std::filesystem::path shot =
        testing::screenshots_folder() / (std::string("people-") + piece + ".png");
    std::filesystem::remove(shot);
    const std::string command =
        testing::under_xvfb(QUORVEL_PEOPLE_GALLERY, std::string("--frames 3 --piece ") + piece +
                                                        " --screenshot " + shot.string());
    EXPECT_EQ(std::system(command.c_str()), 0);
    EXPECT_TRUE(std::filesystem::exists(shot));
  }
}

} // namespace
} // namespace quorvel::desktop::people_gallery_smoke_test
