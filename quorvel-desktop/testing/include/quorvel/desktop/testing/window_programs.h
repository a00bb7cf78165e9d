#pragma once
// Starting a program of the app's that opens a real window, under Xvfb with Mesa's software
// OpenGL.

#include <string>
#include <string_view>

namespace quorvel::desktop::testing {

// Whether xvfb-run is installed; without it window programs cannot run.
bool xvfb_available();

// The shell command that runs `program` with `arguments` on a new Xvfb screen of `screen`
// ("1280x800x24"). In the sanitizer build the leak check then walks whole stacks (the OpenGL
// driver has no frame pointers) and leaves out what the driver keeps to the end.
std::string under_xvfb(std::string_view program, std::string_view arguments,
                       std::string_view screen = "1280x1200x24");

} // namespace quorvel::desktop::testing
