#pragma once
// What the kit keeps beside one ImGui context: its font table, the temporary memory that
// widgets keep under ids between frames, the requests a frame leaves for the window loop, and
// whether the app window holds the keyboard focus. Widgets keep nothing else: each frame
// draws them again from their callers' data.
//
//     window loop      KitContext kit(imgui_context, fonts);   one per ImGui context
//     each frame       NewFrame, the page draws with the kit, then kit.requests() says
//                      whether to run the frame again before rendering and when to repaint
//
// Window thread only.

#include "quorvel/desktop/kit/fonts.h"
#include "quorvel/desktop/kit/input_trickle.h"

#include "quorvel/desktop/input/input_event.h"

#include <imgui.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace quorvel::desktop::kit {

// Values kept by id from frame to frame, lost with the context; nothing here is saved. Unlike
// ImGuiStorage it tells an absent value from a zero, which the page header and the copy
// feedback need.
class KitMemory {
public:
  template <class T> const T* get(ImGuiID id) const {
    auto found = values_.find(id);
    return found == values_.end() ? nullptr : std::get_if<T>(&found->second);
  }
  template <class T> T* get(ImGuiID id) {
    auto found = values_.find(id);
    return found == values_.end() ? nullptr : std::get_if<T>(&found->second);
  }
  template <class T> void set(ImGuiID id, T value) { values_[id] = std::move(value); }
  // The value under `id`, made from `initial` when absent (or of another type). The reference
  // stays valid until the value is forgotten.
  template <class T> T& get_or_make(ImGuiID id, T initial = {}) {
    Value& value = values_[id];
    if (!std::holds_alternative<T>(value)) {
      value = std::move(initial);
    }
    return std::get<T>(value);
  }
  void forget(ImGuiID id) { values_.erase(id); }
  void clear() { values_.clear(); }

private:
  using Value = std::variant<bool, int, float, double, std::uint64_t, std::string>;
  std::unordered_map<ImGuiID, Value> values_;
};

// What a frame asks of the window loop once it is built.
struct FrameRequests {
  // Draw the next frame at once (an animation runs).
  bool repaint_now = false;
  // Draw a frame when ImGui's time reaches this, even without input; the earliest is kept.
  std::optional<double> repaint_at;
  // Throw this pass away and run the frame again with the same input before rendering; the
  // reason says who asked. At most one rerun a frame.
  std::optional<std::string> rerun_reason;

  void repaint_after(double now, double delay);
  friend bool operator==(const FrameRequests&, const FrameRequests&) = default;
};

class KitContext {
public:
  // Belongs to `imgui`, which must outlive it; the kit's widgets find it while `imgui` is the
  // current ImGui context.
  KitContext(ImGuiContext* imgui, FontTable fonts);
  ~KitContext();
  KitContext(const KitContext&) = delete;
  KitContext& operator=(const KitContext&) = delete;

  const FontTable& fonts() const { return fonts_; }
  // The fonts of a new atlas (a new text size); between frames only.
  void set_fonts(FontTable fonts) { fonts_ = std::move(fonts); }
  KitMemory& memory() { return memory_; }
  InputTrickle& input_trickle() { return input_trickle_; }

  FrameRequests& requests() { return requests_; }
  // The requests of the frame just built; the next frame starts with none.
  FrameRequests take_requests() { return std::exchange(requests_, {}); }

  // Whether the app window holds the keyboard focus; the focus ring shows only then.
  bool window_focused() const { return window_focused_; }
  void set_window_focused(bool focused) { window_focused_ = focused; }

  // This frame's input in the order it happened; the window (or a test) puts it here before the
  // frame, pages read it and take out what they used.
  std::vector<InputEvent>& frame_input() { return frame_input_; }
  // Paths of files dropped on the window for this frame: the window puts them here before the
  // frame (those of a frame nobody took are gone), the page shown takes them.
  void set_dropped_paths(std::vector<std::string> paths) { dropped_paths_ = std::move(paths); }
  std::vector<std::string> take_dropped_paths() { return std::exchange(dropped_paths_, {}); }
  // Asks the window to paste the clipboard: its text arrives as a paste event of a later frame.
  void request_paste() { paste_requested_ = true; }
  bool take_paste_request() { return std::exchange(paste_requested_, false); }

  // ImGui's keys of this frame held as up until the frame ends (the keyboard's events were
  // taken); the first call of a frame keeps their true state.
  void hide_keys_for_frame(ImGuiIO& io);
  // At the end of a frame (or before its rerun): the keys' true state back, so that a key still
  // held is neither pressed again nor released in the next frame.
  void restore_hidden_keys(ImGuiIO& io);

private:
  struct HiddenKeys;
  ImGuiContext* imgui_;
  FontTable fonts_;
  KitMemory memory_;
  FrameRequests requests_;
  InputTrickle input_trickle_;
  bool window_focused_ = true;
  std::vector<InputEvent> frame_input_;
  std::vector<std::string> dropped_paths_;
  bool paste_requested_ = false;
  std::unique_ptr<HiddenKeys> hidden_keys_;
};

// The kit context of the current ImGui context. There must be one.
KitContext& kit_context();

// The id of `text` inside `seed` (an id of ImGui's stack or an earlier result).
ImGuiID combine_id(ImGuiID seed, std::string_view text);

// Which list holds the keyboard focus, kept in the kit's memory under "list": a value the list's
// owner picks (a pane of the Files page), 0 while no list took the focus.
void give_list_focus(std::uint64_t list);
bool is_list_focus(std::uint64_t list);

} // namespace quorvel::desktop::kit
