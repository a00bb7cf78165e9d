#include "quorvel/desktop/testing/window_programs.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace quorvel::desktop::terminal_gallery_smoke_test {
namespace {

// Each piece of the Terminals page draws in a real window with OpenGL and the window's glyph
// texture under Xvfb, and leaves its screenshot for a person to look at.
TEST(TerminalGallery, DrawsEachPieceWithoutAnOpenGLErrorAndSavesItsScreenshot) {
  if (!testing::xvfb_available()) {
    GTEST_SKIP() << "xvfb-run is not installed";
  }
  for (const char* piece : {"colours", "glyphs", "find", "notices", "pane-menu", "tab-menu",
                            "shortcuts", "chooser", "empty", "broadcast", "close", "scrolled"}) {
    SCOPED_TRACE(piece);
    const std::filesystem::path shot =
        testing::screenshots_folder() / (std::string("terminal-gallery-") + piece + ".png");
    std::filesystem::remove(shot);
    const std::string command =
        testing::under_xvfb(QUORVEL_TERMINAL_GALLERY,
                            std::string("--piece ") + piece + " --screenshot " + shot.string());
    EXPECT_EQ(std::system(command.c_str()), 0);
    EXPECT_TRUE(std::filesystem::exists(shot));
  }
}

} // namespace
} // namespace quorvel::desktop::terminal_gallery_smoke_test
