#include "quorvel/desktop/testing/window_programs.h"

#include "quorvel/base/testing/command_output.h"

#include <cstdlib>

namespace quorvel::desktop::testing {

bool xvfb_available() {
  return base::testing::command_output("command -v xvfb-run").has_value();
}

std::string under_xvfb(std::string_view program, std::string_view arguments,
                       std::string_view screen) {
  const char* sanitizer = std::getenv("ASAN_OPTIONS");
  std::string command =
      std::string("ASAN_OPTIONS='") + (sanitizer != nullptr ? sanitizer : "") +
      ":fast_unwind_on_malloc=0' LSAN_OPTIONS='suppressions=" + QUORVEL_OPENGL_DRIVER_LEAKS +
      "' xvfb-run -a -s '-screen 0 ";
  command += screen;
  command += "' ";
  command += program;
  command += ' ';
  command += arguments;
  return command;
}

} // namespace quorvel::desktop::testing
