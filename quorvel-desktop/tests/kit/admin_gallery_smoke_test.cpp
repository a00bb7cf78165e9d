#include "quorvel/desktop/testing/window_programs.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace quorvel::desktop::admin_gallery_smoke_test {
namespace {

// Each administration piece that other pages host draws in a real window with OpenGL under
// Xvfb without an error and leaves its screenshot for a person to look at.
class AdminGallery : public ::testing::TestWithParam<const char*> {};

TEST_P(AdminGallery, DrawsThePieceAndSavesItsScreenshot) {
  if (!testing::xvfb_available()) {
    GTEST_SKIP() << "xvfb-run is not installed";
  }
  const std::string piece = GetParam();
  const std::filesystem::path shot =
      testing::screenshots_folder() / ("admin-gallery-" + piece + ".png");
  std::filesystem::remove(shot);
  const std::string command = testing::under_xvfb(
      QUORVEL_ADMIN_GALLERY, "--frames 3 --piece " + piece + " --screenshot " + shot.string());
  EXPECT_EQ(std::system(command.c_str()), 0);
  EXPECT_TRUE(std::filesystem::exists(shot));
}

INSTANTIATE_TEST_SUITE_P(Pieces, AdminGallery,
                         ::testing::Values("this-device", "access-cell", "signed-rules",
                                           "admin-rows", "pickers", "join-key", "update-row",
                                           "run-as-accounts"),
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
} // namespace quorvel::desktop::admin_gallery_smoke_test
