#pragma once
// The real window of the test programs that draw pieces of the app (the galleries): GLFW with
// an OpenGL 3.3 core context, ImGui with the app's fonts and the kit, each frame built with the
// kit's passes. Under Xvfb in the tests; a screenshot of the last frame is what a person looks
// at.

#include <imgui.h>

#include <functional>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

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
  // Sets ImGui's input for frame `frame` (from 0) over what the window read, for galleries that
  // script the pointer; none leaves the window's input.
  std::function<void(int frame)> before_frame;
};

// Reads `--frames N` and `--screenshot FILE` (pairs of arguments; others are skipped) into
// `window`.
void read_gallery_arguments(GalleryWindow& window, int argc, char** argv);

// Draws `window.frames` frames with `draw`. The exit status: 0; 1 after an OpenGL error or a
// screenshot that could not be written (both said on stderr); 2 without a window.
int run_gallery_window(const GalleryWindow& window, const std::function<void()>& draw);

// One of the pieces that a gallery draws one at a time, by its name.
struct GalleryPiece {
  std::string_view name;
  std::function<void()> draw;
};

// Reads the window's arguments and `--piece NAME` (the first of `pieces` without it) and draws
// that piece as `window`'s page, in an undecorated ImGui window that covers the display. A name
// that no piece has is said on stderr and gives exit status 1; otherwise as run_gallery_window.
int run_gallery_piece(GalleryWindow window, int argc, char** argv,
                      std::span<const GalleryPiece> pieces);

// The same for pieces drawn by functions of the gallery's `state`.
template <class State>
int run_gallery_piece(
    GalleryWindow window, int argc, char** argv, State& state,
    std::span<const std::pair<std::string_view, void (*)(std::type_identity_t<State>&)>> pieces) {
  std::vector<GalleryPiece> bound;
  for (const auto& [name, draw] : pieces) {
    bound.push_back({name, [&state, draw] {
                       draw(state);
                     }});
  }
  return run_gallery_piece(std::move(window), argc, argv, bound);
}

// The current context's framebuffer, `width` × `height`, as a PNG file with its rows from the
// top and every pixel opaque.
bool save_framebuffer_png(const char* path, int width, int height);

} // namespace quorvel::desktop::testing
