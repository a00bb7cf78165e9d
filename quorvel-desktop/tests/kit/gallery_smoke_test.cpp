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
  // In the sanitizer build, the leak check walks whole stacks (the driver has no frame
  // pointers) so that it can tell the driver's allocations from the kit's.
  const char* sanitizer = std::getenv("ASAN_OPTIONS");
  const std::string leak_options =
      std::string("ASAN_OPTIONS='") + (sanitizer != nullptr ? sanitizer : "") +
      ":fast_unwind_on_malloc=0' LSAN_OPTIONS='suppressions=" + QUORVEL_KIT_GALLERY_LEAKS + "' ";
  for (const char* page : {"1", "2"}) {
    SCOPED_TRACE(page);
    const std::string command = leak_options + "xvfb-run -a -s '-screen 0 1280x1200x24' " +
                                QUORVEL_KIT_GALLERY + " --frames 2 --page " + page;
    EXPECT_EQ(std::system(command.c_str()), 0);
  }
}

} // namespace
} // namespace quorvel::desktop::kit
