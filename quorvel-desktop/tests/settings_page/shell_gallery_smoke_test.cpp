#include "quorvel/desktop/testing/window_programs.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace quorvel::desktop::shell_gallery_smoke_test {
namespace {

// The Settings page draws in a real window with OpenGL under Xvfb.
TEST(ShellGallery, DrawsAFrameWithoutAnOpenGLError) {
  if (!testing::xvfb_available()) {
    GTEST_SKIP() << "xvfb-run is not installed";
  }
  const std::string command = testing::under_xvfb(QUORVEL_SHELL_GALLERY, "--frames 2");
  EXPECT_EQ(std::system(command.c_str()), 0);
}

} // namespace
} // namespace quorvel::desktop::shell_gallery_smoke_test
