#pragma once
// The app's one window: GLFW 3.3 with an OpenGL 3.3 core context drawn by ImGui's OpenGL 3
// backend, or, when such a context cannot be made, an OpenGL 2.1 context with the OpenGL 2
// backend. The loop sleeps until something asks for a frame: input, a wake from another thread
// (`glfwPostEmptyEvent`), or the earliest repaint time a frame asked for.
//
//     run_app(start)   window + context -> fonts and look -> App -> pipe server -> frames
//                      until the App quits -> the App goes -> the window goes

#include "quorvel/desktop/app/app.h"
#include "quorvel/desktop/tray/png_picture.h"

#include "quorvel/base/error.h"

#include <imgui.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::desktop {

inline constexpr std::string_view TRYING_ANOTHER_WAY = "; trying another way to draw";
inline constexpr std::string_view STARTED_TWICE = "started twice";

enum class Renderer { OpenGL3, OpenGL2 };

// The renderer's name as its ImGui backend spells it.
std::string_view renderer_name(Renderer renderer);

// Input of a frame from a script instead of the person: called with ImGui's input record after
// the window's own input is in and before the frame is built, with the frame's number from 0.
// The frame's ordered input list is the kit's (`kit::kit_context().frame_input()`), there to
// script as well.
using InputScript = std::function<void(ImGuiIO& io, std::uint64_t frame)>;

struct WindowOptions {
  int width = 1280;
  int height = 800;
  int min_width = 900;
  int min_height = 560;
  // The window's icon (the app's icon); none: the desktop's default.
  std::optional<RgbaPicture> icon;
  // For tests: end after this many frames (drawn without waiting), take the input from a
  // script, and read each rendered frame before it is shown (a failure ends the window).
  std::optional<std::uint64_t> frame_limit;
  InputScript input;
  std::function<base::Result<void>(std::uint64_t frame, int width, int height)> after_render;
};

// What the process main found at start.
struct AppStart {
  AppLaunch launch;
  // Starts the single-instance pipe server, which sends its lines into the App's channel and
  // checks them against the App's session state; none: no server.
  std::function<void(std::shared_ptr<AppChannel>, std::shared_ptr<const SharedSessionState>)>
      serve_pipe;
  WindowOptions window;
};

// Opens the window, builds the App in it and draws until the App quits. Fails when neither
// renderer gives a window (the last renderer's failure), or with the failure of `after_render`.
base::Result<void> run_app(AppStart start);

// The launch record, taken by the first window that is made; a second one gets STARTED_TWICE.
class LaunchCell {
public:
  explicit LaunchCell(AppStart start) : start_(std::move(start)) {}
  base::Result<AppStart> take();
  bool taken() const;

private:
  mutable std::mutex mutex_;
  // Guarded by mutex_.
  std::optional<AppStart> start_;
};

// What the last window drew with, for problem reports: GL_RENDERER, GL_VENDOR and GL_VERSION.
std::optional<std::string> renderer_description();

} // namespace quorvel::desktop
