#include "quorvel/base/testing/command_output.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace quorvel::desktop::services_gallery_smoke_test {
namespace {

// The consent, problem report and update dialogs and the update panel draw in a real window
// with OpenGL under Xvfb.
TEST(ServicesGallery, DrawsAFrameWithoutAnOpenGLError) {
  if (!base::testing::command_output("command -v xvfb-run")) {
    GTEST_SKIP() << "xvfb-run is not installed";
  }
  const char* sanitizer = std::getenv("ASAN_OPTIONS");
  const std::string leak_options =
      std::string("ASAN_OPTIONS='") + (sanitizer != nullptr ? sanitizer : "") +
      ":fast_unwind_on_malloc=0' LSAN_OPTIONS='suppressions=" + QUORVEL_KIT_GALLERY_LEAKS + "' ";
  const std::string command = leak_options + "xvfb-run -a -s '-screen 0 1280x1200x24' " +
                              QUORVEL_SERVICES_GALLERY + " --frames 2";
  EXPECT_EQ(std::system(command.c_str()), 0);
}

} // namespace
} // namespace quorvel::desktop::services_gallery_smoke_test
