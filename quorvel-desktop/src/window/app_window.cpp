#include "quorvel/desktop/window/app_window.h"

#include "quorvel/desktop/kit/app_style.h"
#include "quorvel/desktop/kit/fonts.h"
#include "quorvel/desktop/kit/frame_passes.h"
#include "quorvel/desktop/kit/kit_context.h"
#include "quorvel/desktop/pane/glyph_texture.h"
#include "quorvel/desktop/session/device_description.h"
#include "quorvel/desktop/window/gl_screen_window.h"

#include "quorvel/mesh/report/report_context.h"

#include "quorvel/base/code_points.h"
#include "quorvel/base/log.h"

#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl2.h>
#include <backends/imgui_impl_opengl3.h>
#define GLFW_INCLUDE_NONE
#include <GL/gl.h>
#include <GLFW/glfw3.h>
#include <fmt/format.h>
#include <imgui_internal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace quorvel::desktop {

namespace {

const base::log::Logger& window_logger() {
  static const base::log::Logger logger{"quorvel"};
  return logger;
}

const base::log::Logger& glfw_logger() {
  static const base::log::Logger logger{"glfw"};
  return logger;
}

const base::log::Logger& opengl_logger() {
  static const base::log::Logger logger{"opengl"};
  return logger;
}

// The clear colour behind everything the App draws.
constexpr float CLEAR_GREY = 8.0f / 255.0f;
constexpr float CLEAR_ALPHA = 180.0f / 255.0f;

// Where a window started hidden is made: far outside every screen.
constexpr int HIDDEN_POSITION = -12000;

// After a wake the frame is drawn twice: ImGui settles hover and layout one frame late.
constexpr int FRAMES_PER_WAKE = 2;

std::mutex& renderer_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::optional<std::string>& renderer_text() {
  static std::optional<std::string> text;
  return text;
}

// The last GLFW error, kept for the failure text of a window that could not be made.
thread_local std::string last_glfw_error;

void glfw_error(int code, const char* description) {
  last_glfw_error = description != nullptr ? description : "";
  glfw_logger().warn("GLFW error {}: {}", code, last_glfw_error);
}

std::string gl_string(GLenum name) {
  const auto* text = reinterpret_cast<const char*>(glGetString(name));
  return text != nullptr ? text : "";
}

// Wakes the window from any thread for as long as the window exists.
struct Waker {
  std::atomic<bool> alive{true};
  std::atomic<bool> asked{false};
  void wake() {
    asked.store(true);
    if (alive.load()) {
      glfwPostEmptyEvent();
    }
  }
};

void set_hints(Renderer renderer, bool hidden) {
  glfwDefaultWindowHints();
  switch (renderer) {
  case Renderer::OpenGL3:
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
    glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
    glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);
    break;
  case Renderer::OpenGL2:
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 2);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 1);
    break;
  }
  glfwWindowHintString(GLFW_X11_CLASS_NAME, "quorvel");
  glfwWindowHintString(GLFW_X11_INSTANCE_NAME, "quorvel");
  glfwWindowHint(GLFW_TRANSPARENT_FRAMEBUFFER, GLFW_TRUE);
  if (hidden) {
    // Never mapped until shown: no window and no taskbar entry, not even for a frame.
    glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
    glfwWindowHint(GLFW_FOCUSED, GLFW_FALSE);
  }
}

bool init_backend(Renderer renderer) {
  switch (renderer) {
  case Renderer::OpenGL3:
    return ImGui_ImplOpenGL3_Init("#version 330 core");
  case Renderer::OpenGL2:
    return ImGui_ImplOpenGL2_Init();
  }
  return false;
}

void backend_new_frame(Renderer renderer) {
  switch (renderer) {
  case Renderer::OpenGL3:
    ImGui_ImplOpenGL3_NewFrame();
    return;
  case Renderer::OpenGL2:
    ImGui_ImplOpenGL2_NewFrame();
    return;
  }
}

// The renderer's shaders and the font atlas's texture, which its first frame would make.
void backend_prepare(Renderer renderer) {
  switch (renderer) {
  case Renderer::OpenGL3:
    ImGui_ImplOpenGL3_CreateDeviceObjects();
    return;
  case Renderer::OpenGL2:
    ImGui_ImplOpenGL2_CreateDeviceObjects();
    return;
  }
}

void backend_render(Renderer renderer) {
  switch (renderer) {
  case Renderer::OpenGL3:
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    return;
  case Renderer::OpenGL2:
    ImGui_ImplOpenGL2_RenderDrawData(ImGui::GetDrawData());
    return;
  }
}

// The font atlas's texture made again from the atlas as it is now.
void backend_reload_fonts(Renderer renderer) {
  switch (renderer) {
  case Renderer::OpenGL3:
    ImGui_ImplOpenGL3_DestroyFontsTexture();
    ImGui_ImplOpenGL3_CreateFontsTexture();
    return;
  case Renderer::OpenGL2:
    ImGui_ImplOpenGL2_DestroyFontsTexture();
    ImGui_ImplOpenGL2_CreateFontsTexture();
    return;
  }
}

void backend_shutdown(Renderer renderer) {
  switch (renderer) {
  case Renderer::OpenGL3:
    ImGui_ImplOpenGL3_Shutdown();
    return;
  case Renderer::OpenGL2:
    ImGui_ImplOpenGL2_Shutdown();
    return;
  }
}

float zoom_of(std::uint16_t text_size) {
  return static_cast<float>(text_size) / 100.0f;
}

// The app's fonts, sharp at `text_size` percent, into the atlas, and its style. The text size is
// the window's zoom: everything is laid out in points, and each frame's display is made
// `zoom` times smaller in points than in pixels (`zoom_display`), so that text, icons,
// switches, buttons, margins and column widths all grow together.
kit::FontTable load_app_look(std::uint16_t text_size) {
  ImGuiIO& io = ImGui::GetIO();
  const float zoom = zoom_of(text_size);
  io.Fonts->Clear();
  kit::FontTable fonts =
      kit::FontTable::load(*io.Fonts, kit::choose_font_files(kit::linux_font_candidates()), zoom);
  io.FontDefault = fonts.find(kit::BODY_FONT).font;
  io.FontGlobalScale = 1.0f / zoom;
  kit::apply_app_style(ImGui::GetStyle());
  return fonts;
}

// The display and the pointer of this frame in points of the zoomed window.
void zoom_display(ImGuiIO& io, float zoom) {
  io.DisplaySize = ImVec2(io.DisplaySize.x / zoom, io.DisplaySize.y / zoom);
  io.DisplayFramebufferScale =
      ImVec2(io.DisplayFramebufferScale.x * zoom, io.DisplayFramebufferScale.y * zoom);
  if (ImGui::IsMousePosValid(&io.MousePos)) {
    io.MousePos = ImVec2(io.MousePos.x / zoom, io.MousePos.y / zoom);
  }
}

// The text size the person asked for with Ctrl and +, − or 0: a key press of the frame's input
// that no page took for itself (the Terminals page sizes its terminals with these).
std::optional<ZoomKey> zoom_key(const InputEvent& event) {
  const auto* key = std::get_if<input_event::Key>(&event);
  if (key == nullptr || !key->pressed || !key->modifiers.ctrl) {
    return std::nullopt;
  }
  if (key->key == TerminalKey::Equals || key->key == TerminalKey::Plus) {
    return ZoomKey::Larger;
  }
  if (key->key == TerminalKey::Minus) {
    return ZoomKey::Smaller;
  }
  if (key->key == TerminalKey::Num0) {
    return ZoomKey::Normal;
  }
  return std::nullopt;
}

TerminalKey terminal_key(int key) {
  if (key >= GLFW_KEY_A && key <= GLFW_KEY_Z) {
    return static_cast<TerminalKey>(static_cast<int>(TerminalKey::A) + (key - GLFW_KEY_A));
  }
  if (key >= GLFW_KEY_F1 && key <= GLFW_KEY_F12) {
    return static_cast<TerminalKey>(static_cast<int>(TerminalKey::F1) + (key - GLFW_KEY_F1));
  }
  switch (key) {
  case GLFW_KEY_UP:
    return TerminalKey::ArrowUp;
  case GLFW_KEY_DOWN:
    return TerminalKey::ArrowDown;
  case GLFW_KEY_RIGHT:
    return TerminalKey::ArrowRight;
  case GLFW_KEY_LEFT:
    return TerminalKey::ArrowLeft;
  case GLFW_KEY_HOME:
    return TerminalKey::Home;
  case GLFW_KEY_END:
    return TerminalKey::End;
  case GLFW_KEY_INSERT:
    return TerminalKey::Insert;
  case GLFW_KEY_DELETE:
    return TerminalKey::Delete;
  case GLFW_KEY_PAGE_UP:
    return TerminalKey::PageUp;
  case GLFW_KEY_PAGE_DOWN:
    return TerminalKey::PageDown;
  case GLFW_KEY_ESCAPE:
    return TerminalKey::Escape;
  case GLFW_KEY_TAB:
    return TerminalKey::Tab;
  case GLFW_KEY_BACKSPACE:
    return TerminalKey::Backspace;
  case GLFW_KEY_ENTER:
  case GLFW_KEY_KP_ENTER:
    return TerminalKey::Enter;
  case GLFW_KEY_SPACE:
    return TerminalKey::Space;
  case GLFW_KEY_BACKSLASH:
    return TerminalKey::Backslash;
  case GLFW_KEY_SLASH:
    return TerminalKey::Slash;
  case GLFW_KEY_LEFT_BRACKET:
    return TerminalKey::OpenBracket;
  case GLFW_KEY_RIGHT_BRACKET:
    return TerminalKey::CloseBracket;
  case GLFW_KEY_MINUS:
  case GLFW_KEY_KP_SUBTRACT:
    return TerminalKey::Minus;
  case GLFW_KEY_KP_ADD:
    return TerminalKey::Plus;
  case GLFW_KEY_EQUAL:
    return TerminalKey::Equals;
  case GLFW_KEY_0:
  case GLFW_KEY_KP_0:
    return TerminalKey::Num0;
  default:
    return TerminalKey::Other;
  }
}

KeyModifiers key_modifiers(int mods) {
  const bool ctrl = (mods & GLFW_MOD_CONTROL) != 0;
  return {.alt = (mods & GLFW_MOD_ALT) != 0,
          .ctrl = ctrl,
          .shift = (mods & GLFW_MOD_SHIFT) != 0,
          .command = ctrl};
}

// What GLFW reported since the last frame, in order; its callbacks run on the window thread
// while it polls. ImGui's own callbacks run after these.
std::vector<InputEvent>& window_input() {
  static std::vector<InputEvent> events;
  return events;
}

std::string clipboard_text(GLFWwindow* window) {
  const char* text = glfwGetClipboardString(window);
  return text != nullptr ? text : "";
}

enum class ClipboardShortcut { Copy, Cut, Paste };

// The platform's copy, cut and paste: Ctrl+C, X and V without Shift, and Ctrl+Insert,
// Shift+Delete and Shift+Insert.
std::optional<ClipboardShortcut> clipboard_shortcut(int key, int mods) {
  const bool ctrl = (mods & GLFW_MOD_CONTROL) != 0;
  const bool shift = (mods & GLFW_MOD_SHIFT) != 0;
  if (ctrl && !shift) {
    switch (key) {
    case GLFW_KEY_C:
    case GLFW_KEY_INSERT:
      return ClipboardShortcut::Copy;
    case GLFW_KEY_X:
      return ClipboardShortcut::Cut;
    case GLFW_KEY_V:
      return ClipboardShortcut::Paste;
    default:
      return std::nullopt;
    }
  }
  if (shift && !ctrl && key == GLFW_KEY_DELETE) {
    return ClipboardShortcut::Cut;
  }
  if (shift && !ctrl && key == GLFW_KEY_INSERT) {
    return ClipboardShortcut::Paste;
  }
  return std::nullopt;
}

void on_key(GLFWwindow* window, int key, int, int action, int mods) {
  const bool pressed = action != GLFW_RELEASE;
  if (const std::optional<ClipboardShortcut> shortcut = clipboard_shortcut(key, mods)) {
    // No key presses; their releases are dropped with them.
    if (!pressed) {
      return;
    }
    switch (*shortcut) {
    case ClipboardShortcut::Copy:
      window_input().emplace_back(input_event::Copy{});
      break;
    case ClipboardShortcut::Cut:
      window_input().emplace_back(input_event::Cut{});
      break;
    case ClipboardShortcut::Paste:
      window_input().emplace_back(input_event::Paste{clipboard_text(window)});
      break;
    }
    return;
  }
  // Auto-repeated presses are presses.
  window_input().emplace_back(input_event::Key{terminal_key(key), key_modifiers(mods), pressed});
}

void on_character(GLFWwindow*, unsigned int code_point) {
  std::string text;
  base::append_code_point(text, static_cast<char32_t>(code_point));
  window_input().emplace_back(input_event::Text{std::move(text)});
}

void on_pointer_move(GLFWwindow*, double x, double y) {
  window_input().emplace_back(
      input_event::PointerMove{static_cast<float>(x), static_cast<float>(y)});
}

void on_pointer_button(GLFWwindow*, int button, int action, int mods) {
  window_input().emplace_back(
      input_event::PointerButton{button, action == GLFW_PRESS, key_modifiers(mods)});
}

void on_wheel(GLFWwindow*, double x, double y) {
  window_input().emplace_back(input_event::Wheel{static_cast<float>(x), static_cast<float>(y)});
}

// Files dropped on the window since the last frame.
std::vector<std::string>& window_drops() {
  static std::vector<std::string> paths;
  return paths;
}

void on_drop(GLFWwindow*, int count, const char** paths) {
  for (int i = 0; i < count; ++i) {
    window_drops().emplace_back(paths[i]);
  }
}

void on_focus(GLFWwindow*, int focused) {
  window_input().emplace_back(input_event::WindowFocus{focused == GLFW_TRUE});
}

// The frame's ordered input for the pages: pointer positions in points of the zoomed window,
// and the clipboard's text after the last frame asked to paste.
void hand_over_input(kit::KitContext& kit, GLFWwindow* window, float zoom) {
  std::vector<InputEvent> events = std::exchange(window_input(), {});
  for (InputEvent& event : events) {
    if (auto* move = std::get_if<input_event::PointerMove>(&event)) {
      move->x /= zoom;
      move->y /= zoom;
    }
  }
  if (kit.take_paste_request()) {
    events.emplace_back(input_event::Paste{clipboard_text(window)});
  }
  kit.frame_input() = std::move(events);
  kit.set_dropped_paths(std::exchange(window_drops(), {}));
}

// Whether the frame just built took input that can change what the App shows: a button of the
// pointer or a key went down or up, a character was typed or the wheel turned. What a click
// changes is drawn only in the frame after it, so such a frame asks for the next ones.
bool frame_took_input() {
  const ImGuiIO& io = ImGui::GetIO();
  if (io.MouseWheel != 0.0f || io.MouseWheelH != 0.0f || !io.InputQueueCharacters.empty()) {
    return true;
  }
  for (int button = 0; button < IM_ARRAYSIZE(io.MouseDown); ++button) {
    if (ImGui::IsMouseClicked(button) || ImGui::IsMouseReleased(button)) {
      return true;
    }
  }
  for (int key = 0; key < IM_ARRAYSIZE(io.KeysDown); ++key) {
    if (ImGui::IsKeyPressed(key, false) || ImGui::IsKeyReleased(key)) {
      return true;
    }
  }
  return false;
}

// Whether a window of this frame (a dialog that just opened) stayed hidden while ImGui measured
// it: it shows only in a frame after this one.
bool frame_hid_a_window() {
  for (const ImGuiWindow* window : GImGui->Windows) {
    if (window->Active &&
        (window->HiddenFramesCanSkipItems > 0 || window->HiddenFramesCannotSkipItems > 0)) {
      return true;
    }
  }
  return false;
}

// Seconds until the frame's earliest wish for a repaint, none: wait for input.
std::optional<double> wait_time(const kit::FrameRequests& requests) {
  if (requests.repaint_now) {
    return 0.0;
  }
  if (requests.repaint_at) {
    return std::max(0.0, *requests.repaint_at - ImGui::GetTime());
  }
  return std::nullopt;
}

// One window with one renderer, the App in it, until the App quits.
class Window {
public:
  Window(GLFWwindow* window, Renderer renderer) : window_(window), renderer_(renderer) {}

  base::Result<void> run(LaunchCell& cell) {
    glfwMakeContextCurrent(window_);
    glfwSwapInterval(1);
    const std::string description = fmt::format("{} ({}, {})", gl_string(GL_RENDERER),
                                                gl_string(GL_VENDOR), gl_string(GL_VERSION));
    window_logger().info("Quorvel 0.5.0-beta started, drawing with {}", renderer_name(renderer_));
    opengl_logger().info("renderer {}", description);
    {
      std::lock_guard lock(renderer_mutex());
      renderer_text() = description;
    }
    mesh::report::set_gpu(description);
    base::Result<AppStart> taken = cell.take();
    if (!taken) {
      return std::move(taken).error();
    }
    AppStart start = std::move(*taken);
    const WindowOptions options = std::move(start.window);

    IMGUI_CHECKVERSION();
    ImGuiContext* context = ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
    text_size_ = start.launch.preferences.prefs.text_size;
    auto kit = std::make_unique<kit::KitContext>(context, load_app_look(text_size_));
    glfwSetKeyCallback(window_, on_key);
    glfwSetCharCallback(window_, on_character);
    glfwSetCursorPosCallback(window_, on_pointer_move);
    glfwSetMouseButtonCallback(window_, on_pointer_button);
    glfwSetScrollCallback(window_, on_wheel);
    glfwSetWindowFocusCallback(window_, on_focus);
    glfwSetDropCallback(window_, on_drop);
    ImGui_ImplGlfw_InitForOpenGL(window_, true);
    init_backend(renderer_);
    // Made before the App serves its pipe: baking the fonts takes long on a slow machine, and
    // a quit sent once the app runs would wait for it.
    backend_prepare(renderer_);

    auto waker = std::make_shared<Waker>();
    std::unique_ptr<App> app = App::create(std::move(start.launch), [waker] { waker->wake(); });
    // Its texture needs the context, so it goes before the backend.
    glyphs_ = std::make_unique<TerminalGlyphs>();
    app->use_terminal_glyphs(glyphs_.get());
    screen_window_ = std::make_unique<GlScreenWindow>(window_);
    app->use_screen_window(screen_window_.get());
    if (start.serve_pipe) {
      start.serve_pipe(app->channel(), app->session().context().state);
    }
    base::Result<void> outcome = loop(*app, *kit, *waker, options);
    app->close_network_on_exit();
    waker->alive.store(false);
    app.reset();
    screen_window_.reset();
    glyphs_.reset();
    backend_shutdown(renderer_);
    ImGui_ImplGlfw_Shutdown();
    kit.reset();
    ImGui::DestroyContext(context);
    return outcome;
  }

private:
  base::Result<void> loop(App& app, kit::KitContext& kit, Waker& waker,
                          const WindowOptions& options) {
    std::uint64_t frame = 0;
    int frames_due = FRAMES_PER_WAKE;
    std::optional<double> wait;
    while (!app.presence().quitting) {
      if (options.frame_limit && frame >= *options.frame_limit) {
        break;
      }
      if (options.frame_limit || frames_due > 0) {
        glfwPollEvents();
      } else if (wait) {
        glfwWaitEventsTimeout(*wait);
        frames_due = FRAMES_PER_WAKE;
      } else {
        glfwWaitEvents();
        frames_due = FRAMES_PER_WAKE;
      }
      waker.asked.store(false);
      if (glfwWindowShouldClose(window_)) {
        glfwSetWindowShouldClose(window_, GLFW_FALSE);
        app.close_requested();
      }
      kit.set_window_focused(glfwGetWindowAttrib(window_, GLFW_FOCUSED) == GLFW_TRUE);
      app.run_logic();
      // A quit taken now ends the loop before anything of the frame is drawn.
      if (app.presence().quitting) {
        break;
      }
      bool took_input = false;
      base::Result<void> drawn = draw(app, kit, options, frame, wait, took_input);
      if (!drawn) {
        return drawn;
      }
      ++frame;
      --frames_due;
      if (waker.asked.load() || took_input) {
        frames_due = FRAMES_PER_WAKE;
      }
    }
    window_logger().info("the window was drawn with {} until it closed", renderer_name(renderer_));
    return {};
  }

  // A new text size takes a new font atlas, built between frames, never in the middle of one.
  void apply_text_size(App& app, kit::KitContext& kit) {
    const std::uint16_t wanted = app.state().preferences.prefs.text_size;
    if (wanted == text_size_) {
      return;
    }
    text_size_ = wanted;
    kit.set_fonts(load_app_look(text_size_));
    backend_reload_fonts(renderer_);
  }

  base::Result<void> draw(App& app, kit::KitContext& kit, const WindowOptions& options,
                          std::uint64_t frame, std::optional<double>& wait, bool& took_input) {
    apply_text_size(app, kit);
    backend_new_frame(renderer_);
    ImGui_ImplGlfw_NewFrame();
    ImGuiIO& io = ImGui::GetIO();
    hand_over_input(kit, window_, zoom_of(text_size_));
    if (options.input) {
      options.input(io, frame);
    }
    zoom_display(io, zoom_of(text_size_));
    kit::BuiltFrame built = kit::build_frame(kit, [&] {
      const ImGuiViewport& viewport = *ImGui::GetMainViewport();
      ImGui::SetNextWindowPos(viewport.WorkPos);
      ImGui::SetNextWindowSize(viewport.WorkSize);
      // The page area fills the window: the panel fill, no frame of its own.
      ImGui::PushStyleColor(ImGuiCol_WindowBg, kit::to_imgui(kit::BG));
      ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
      ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
      // The App's regions bring their own margins.
      ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
      ImGui::Begin("app", nullptr,
                   ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoBringToFrontOnFocus |
                       ImGuiWindowFlags_NoSavedSettings);
      ImGui::PopStyleVar(3);
      ImGui::PopStyleColor();
      app.draw_frame();
      ImGui::End();
    });
    screen_window_->apply_pointer();
    // Built again in the next frame, with the fonts of the new size.
    for (const InputEvent& event : kit.frame_input()) {
      if (std::optional<ZoomKey> zoom = zoom_key(event)) {
        app.zoom_text(*zoom);
        built.requests.repaint_now = true;
      }
    }
    wait = wait_time(built.requests);
    took_input = frame_took_input() || frame_hid_a_window();
    if (const auto logic = app.logic_repaint_after()) {
      const double seconds = std::chrono::duration<double>(*logic).count();
      wait = std::min(wait.value_or(seconds), seconds);
    }
    glyphs_->upload();
    ImGui::Render();
    int width = 0;
    int height = 0;
    glfwGetFramebufferSize(window_, &width, &height);
    glViewport(0, 0, width, height);
    glClearColor(CLEAR_GREY, CLEAR_GREY, CLEAR_GREY, CLEAR_ALPHA);
    glClear(GL_COLOR_BUFFER_BIT);
    backend_render(renderer_);
    if (const GLenum error = glGetError(); error != GL_NO_ERROR) {
      opengl_logger().warn("OpenGL error 0x{:x}", error);
    }
    if (options.after_render) {
      if (base::Result<void> read = options.after_render(frame, width, height); !read) {
        return read;
      }
    }
    glfwSwapBuffers(window_);
    present(app.presence());
    return {};
  }

  void present(WindowPresence& presence) {
    if (presence.show_requested) {
      presence.show_requested = false;
      if (std::exchange(presence.recentre_on_show, false)) {
        centre();
      }
      glfwShowWindow(window_);
      glfwRestoreWindow(window_);
    }
    if (presence.command) {
      switch (*presence.command) {
      case WindowCommand::Hide:
        glfwHideWindow(window_);
        break;
      case WindowCommand::Focus:
        glfwFocusWindow(window_);
        break;
      }
    }
  }

  // A window started hidden lies far outside every screen; it comes back in the middle of its
  // monitor (the primary one while it is on none).
  void centre() {
    GLFWmonitor* monitor = glfwGetWindowMonitor(window_);
    if (monitor == nullptr) {
      monitor = glfwGetPrimaryMonitor();
    }
    const GLFWvidmode* mode = monitor != nullptr ? glfwGetVideoMode(monitor) : nullptr;
    const int screen_width = mode != nullptr ? mode->width : 1920;
    const int screen_height = mode != nullptr ? mode->height : 1080;
    int width = 0;
    int height = 0;
    glfwGetWindowSize(window_, &width, &height);
    if (width <= 0 || height <= 0) {
      width = 1280;
      height = 800;
    }
    glfwSetWindowPos(window_, std::max(0, (screen_width - width) / 2),
                     std::max(0, (screen_height - height) / 2));
  }

  GLFWwindow* window_;
  Renderer renderer_;
  std::unique_ptr<TerminalGlyphs> glyphs_;
  // The Screens page's textures, full screen and pointers.
  std::unique_ptr<GlScreenWindow> screen_window_;
  // The text size the font atlas was built for.
  std::uint16_t text_size_ = NORMAL_TEXT_SIZE;
};

} // namespace

std::string_view renderer_name(Renderer renderer) {
  switch (renderer) {
  case Renderer::OpenGL3:
    return "imgui_impl_opengl3";
  case Renderer::OpenGL2:
    return "imgui_impl_opengl2";
  }
  return "imgui_impl_opengl3";
}

base::Result<AppStart> LaunchCell::take() {
  std::lock_guard lock(mutex_);
  if (!start_) {
    return base::Error(std::string(STARTED_TWICE));
  }
  AppStart start = std::move(*start_);
  start_.reset();
  return start;
}

bool LaunchCell::taken() const {
  std::lock_guard lock(mutex_);
  return !start_.has_value();
}

std::optional<std::string> renderer_description() {
  std::lock_guard lock(renderer_mutex());
  return renderer_text();
}

base::Result<void> run_app(AppStart start) {
  glfwSetErrorCallback(glfw_error);
  if (glfwInit() == GLFW_FALSE) {
    return base::Error(fmt::format("cannot open a window: {}", last_glfw_error));
  }
  const WindowOptions& options = start.window;
  const int width = options.width;
  const int height = options.height;
  const int min_width = options.min_width;
  const int min_height = options.min_height;
  const bool hidden = start.launch.hidden;
  // GLFW copies the icon's pixels into the window, from a buffer it takes as writable.
  std::optional<RgbaPicture> icon = std::move(start.window.icon);
  LaunchCell cell(std::move(start));
  base::Result<void> outcome = base::Error("no way to draw the window was tried");
  for (Renderer renderer : {Renderer::OpenGL3, Renderer::OpenGL2}) {
    last_glfw_error.clear();
    set_hints(renderer, hidden);
    GLFWwindow* window = glfwCreateWindow(width, height, "Quorvel", nullptr, nullptr);
    if (window == nullptr) {
      outcome = base::Error(fmt::format("cannot make a window with {}: {}", renderer_name(renderer),
                                        last_glfw_error));
      window_logger().warn("{}{}", outcome.error().chain_text(), TRYING_ANOTHER_WAY);
      continue;
    }
    glfwSetWindowSizeLimits(window, min_width, min_height, GLFW_DONT_CARE, GLFW_DONT_CARE);
    if (icon) {
      const GLFWimage image{icon->width, icon->height, icon->pixels.data()};
      glfwSetWindowIcon(window, 1, &image);
    }
    if (hidden) {
      glfwSetWindowPos(window, HIDDEN_POSITION, HIDDEN_POSITION);
    }
    outcome = Window(window, renderer).run(cell);
    glfwDestroyWindow(window);
    break;
  }
  glfwTerminate();
  return outcome;
}

} // namespace quorvel::desktop
