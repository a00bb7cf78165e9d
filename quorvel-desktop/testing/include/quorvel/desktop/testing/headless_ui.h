#pragma once
// An ImGui context with the UI kit for tests: a display of a given size, the app's fonts baked
// into an atlas, a clock the test moves, and scripted pointer and keyboard input. Frames are
// built as the window builds them (with the kit's rerun) and rendered into draw lists, which
// the test reads: vertices by colour and the texts painted, decoded from their glyphs. No
// window, no GPU.

#include "quorvel/desktop/kit/frame_passes.h"
#include "quorvel/desktop/kit/kit_context.h"
#include "quorvel/desktop/kit/palette.h"

#include "quorvel/desktop/input/input_event.h"

#include <imgui.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::desktop::testing {

// A text painted in one colour on one line.
struct DrawnText {
  std::string text;
  kit::Colour colour;
  ImVec2 min;
  ImVec2 max;
};

// The bounds of a set of vertices.
struct Bounds {
  ImVec2 min;
  ImVec2 max;
};

// The texts that the last frame rendered in `context` painted, decoded from their glyphs.
std::vector<DrawnText> drawn_texts(ImGuiContext& context);

class HeadlessUi {
public:
  // With the app's fonts from the system, or ImGui's own when none are installed.
  explicit HeadlessUi(ImVec2 display = {800, 600});
  ~HeadlessUi();
  HeadlessUi(const HeadlessUi&) = delete;
  HeadlessUi& operator=(const HeadlessUi&) = delete;

  // Builds and renders one frame whose page is a window covering the display, `dt` seconds
  // after the last one.
  kit::BuiltFrame frame(const std::function<void()>& page, double dt = 1.0 / 60);

  // Input for the next frame.
  void move_mouse(ImVec2 at);
  void press_mouse(bool down, int button = 0);
  void press_key(ImGuiKey_ key, bool down);
  // An event of the next frame's ordered input list, after those added before. A frame that
  // asked to paste gets ImGui's clipboard text as a paste event at the end of the next list.
  void add_input(InputEvent event);
  // Moves the pointer to `at` and clicks there: three frames (move, press, release).
  kit::BuiltFrame click(ImVec2 at, const std::function<void()>& page, int button = 0);
  // Builds a frame of `page`, finds `text` in it and clicks its middle after the pointer has
  // rested beside it for a frame (some controls answer only a press that follows a hover).
  // False, with no click, when the frame did not paint `text`.
  bool click_text(const std::string& text, const std::function<void()>& page, int button = 0);
  // Holds `key` down over one frame and lets it go: three frames (down, up, and one more for
  // what the release set off).
  kit::BuiltFrame tap_key(ImGuiKey_ key, const std::function<void()>& page);

  // Gives the style the app's look, without the anti-aliasing that the look turns back on, so
  // that the vertices of a colour lie on what the kit drew.
  void use_app_style();

  // ImGui's time in seconds.
  double time() const;
  // The frames built so far, counted as the app counts them: a frame and its rerun are one.
  std::uint64_t frames() const { return frames_; }
  kit::KitContext& kit() { return *kit_; }
  ImGuiContext* context() { return context_; }

  // What the last frame painted.
  std::vector<ImDrawVert> vertices() const;
  std::vector<ImDrawVert> vertices_in(kit::Colour colour) const;
  // Bounds of the vertices of `colour` (at full strength, not the fringes of anti-aliasing).
  std::optional<Bounds> bounds_of(kit::Colour colour) const;
  std::vector<DrawnText> texts() const;
  // The first text that equals `text`.
  std::optional<DrawnText> find_text(const std::string& text) const;
  // Every text that equals `text`, in painting order.
  std::vector<DrawnText> find_texts(const std::string& text) const;

private:
  ImGuiContext* context_ = nullptr;
  std::unique_ptr<kit::KitContext> kit_;
  std::vector<InputEvent> input_;
  std::uint64_t frames_ = 0;
};

} // namespace quorvel::desktop::testing
