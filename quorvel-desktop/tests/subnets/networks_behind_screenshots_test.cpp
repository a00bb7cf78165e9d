#include "quorvel/desktop/testing/window_programs.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace quorvel::desktop::networks_behind_screenshots_test {
namespace {

// A machine's networks behind it and the add-network dialog draw in a real window with OpenGL
// under Xvfb without an error and leave their screenshots for a person to look at.
class NetworksBehindScreenshots : public ::testing::TestWithParam<const char*> {};

TEST_P(NetworksBehindScreenshots, DrawsThePieceAndSavesItsScreenshot) {
  if (!testing::xvfb_available()) {
    GTEST_SKIP() << "xvfb-run is not installed";
  }
  const std::string piece = GetParam();
  const std::filesystem::path shot = testing::screenshots_folder() / ("access-" + piece + ".png");
  std::filesystem::remove(shot);
  const std::string command = testing::under_xvfb(
      QUORVEL_ADMIN_GALLERY, "--frames 3 --piece " + piece + " --screenshot " + shot.string());
  EXPECT_EQ(std::system(command.c_str()), 0);
  EXPECT_TRUE(std::filesystem::exists(shot));
}

INSTANTIATE_TEST_SUITE_P(Pieces, NetworksBehindScreenshots,
                         ::testing::Values("machine-networks-behind", "add-network"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           std::string name;
                           for (const char c : std::string(info.param)) {
                             if (c != '-') {
                               name += c;
                             }
                           }
                           return name;
                         });

} // namespace
} // namespace quorvel::desktop::networks_behind_screenshots_test
