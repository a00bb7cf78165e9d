#pragma once
// The real window of the test programs that draw pieces of the app (the galleries): GLFW with
// an OpenGL 3.3 core context, ImGui with the app's fonts and the kit, each frame built with the
// kit's passes. Under Xvfb in the tests; a screenshot of the last frame is what a person looks
// at.

#include <imgui.h>

#include <functional>

namespace quorvel::desktop::testing {

struct GalleryWindow {
  const char* title = "Gallery";
  int width = 1280;
  int height = 1200;
  int frames = 3;
  // Where the last frame is saved as PNG; none: not saved.
  const char* screenshot = nullptr;
  // Sets the gallery's look on ImGui's style, once the context exists.
  std::function<void(ImGuiStyle&)> style;
};

// Reads `--frames N` and `--screenshot FILE` (pairs of arguments; others are skipped) into
// `window`.
void read_gallery_arguments(GalleryWindow& window, int argc, char** argv);

// Draws `window.frames` frames with `draw`. The exit status: 0; 1 after an OpenGL error or a
// screenshot that could not be written (both said on stderr); 2 without a window.
int run_gallery_window(const GalleryWindow& window, const std::function<void()>& draw);

// The current context's framebuffer, `width` × `height`, as a PNG file with its rows from the
// top and every pixel opaque.
bool save_framebuffer_png(const char* path, int width, int height);

} // namespace quorvel::desktop::testing
