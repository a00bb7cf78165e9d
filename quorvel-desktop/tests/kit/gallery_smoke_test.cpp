#include "quorvel/base/testing/command_output.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace quorvel::desktop::kit {
namespace {

// The gallery draws every control, piece and icon in a real window with OpenGL under Xvfb.
TEST(KitGallery, DrawsAFrameWithoutAnOpenGLError) {
  if (!base::testing::command_output("command -v xvfb-run")) {
    GTEST_SKIP() << "xvfb-run is not installed";
  }
  const std::string command =
      std::string("xvfb-run -a -s '-screen 0 1280x1200x24' ") + QUORVEL_KIT_GALLERY + " --frames 2";
  EXPECT_EQ(std::system(command.c_str()), 0);
}

} // namespace
} // namespace quorvel::desktop::kit
