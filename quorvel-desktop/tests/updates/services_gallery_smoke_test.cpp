#include "quorvel/desktop/testing/window_programs.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace quorvel::desktop::services_gallery_smoke_test {
namespace {

// The consent, problem report and update dialogs and the update panel draw in a real window
// with OpenGL under Xvfb.
TEST(ServicesGallery, DrawsAFrameWithoutAnOpenGLError) {
  if (!testing::xvfb_available()) {
    GTEST_SKIP() << "xvfb-run is not installed";
  }
  const std::string command = testing::under_xvfb(QUORVEL_SERVICES_GALLERY, "--frames 2");
  EXPECT_EQ(std::system(command.c_str()), 0);
}

} // namespace
} // namespace quorvel::desktop::services_gallery_smoke_test
