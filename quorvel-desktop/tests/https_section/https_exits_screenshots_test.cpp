#include "quorvel/desktop/testing/window_programs.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>

namespace quorvel::desktop::https_exits_screenshots_test {
namespace {

// The HTTPS card, its serve dialog and the exits pieces draw in a real window with OpenGL under
// Xvfb without an error and leave their screenshots for a person to look at.
class HttpsExitsScreenshots : public ::testing::TestWithParam<std::pair<const char*, const char*>> {
};

TEST_P(HttpsExitsScreenshots, DrawsThePieceAndSavesItsScreenshot) {
  if (!testing::xvfb_available()) {
    GTEST_SKIP() << "xvfb-run is not installed";
  }
  const auto [piece, file] = GetParam();
  const std::filesystem::path shot =
      testing::screenshots_folder() / (std::string("network-pages-") + file + ".png");
  std::filesystem::remove(shot);
  const std::string command =
      testing::under_xvfb(QUORVEL_HTTPS_EXITS_GALLERY, std::string("--frames 3 --piece ") + piece +
                                                           " --screenshot " + shot.string());
  EXPECT_EQ(std::system(command.c_str()), 0);
  EXPECT_TRUE(std::filesystem::exists(shot));
}

INSTANTIATE_TEST_SUITE_P(Pieces, HttpsExitsScreenshots,
                         // The window tests save the card and the dialog as the app draws them
                         // under the plain names.
                         ::testing::Values(std::pair{"https", "gallery-https"},
                                           std::pair{"serve-https", "gallery-dialog-serve-https"},
                                           std::pair{"exits-pieces", "exits-pieces"}),
                         [](const auto& info) {
                           std::string name;
                           for (const char c : std::string(info.param.first)) {
                             if (c != '-') {
                               name += c;
                             }
                           }
                           return name;
                         });

} // namespace
} // namespace quorvel::desktop::https_exits_screenshots_test
