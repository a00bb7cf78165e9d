#include "quorvel/desktop/testing/window_programs.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace quorvel::desktop::ports_gallery_test {
namespace {

// The SSH names section with a stand-in tool, the open-a-port form's notes and what an access
// rule allows draw in a real window with OpenGL under Xvfb and leave their screenshots for a
// person to look at.
TEST(PortsGallery, DrawsTheSshNamesTheFormsNotesAndTheRuleAllowsAndSavesTheirScreenshots) {
  if (!testing::xvfb_available()) {
    GTEST_SKIP() << "xvfb-run is not installed";
  }
  const std::pair<const char*, const char*> pieces[] = {{"ssh", "ports-ssh-names.png"},
                                                        {"port-form", "ports-form-notes.png"},
                                                        {"rule-allows", "ports-rule-allows.png"}};
  for (const auto& [piece, file] : pieces) {
    SCOPED_TRACE(piece);
    const std::filesystem::path shot = testing::screenshots_folder() / file;
    std::filesystem::remove(shot);
    const std::string command =
        testing::under_xvfb(QUORVEL_PARTS_GALLERY, std::string("--frames 3 --piece ") + piece +
                                                       " --screenshot " + shot.string());
    EXPECT_EQ(std::system(command.c_str()), 0);
    EXPECT_TRUE(std::filesystem::exists(shot));
  }
}

} // namespace
} // namespace quorvel::desktop::ports_gallery_test
