/*
 * Keeps the kit's state beside each ImGui context and finds it again through whichever context is
 * current. A KitContext registers itself when built and removes itself when destroyed, and the
 * free functions reach its memory through kit_context(). It can also blank ImGui's key arrays for
 * a frame and put them back afterwards, and it gathers the earliest time at which a repaint is
 * wanted.
 */
#include "quorvel/desktop/kit/kit_context.h"

#include <imgui_internal.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <type_traits>
#include <utility>
#include <vector>

namespace quorvel::desktop::kit {

namespace {

// Which kit context belongs to which ImGui context; the window thread alone touches it.
std::vector<std::pair<ImGuiContext*, KitContext*>>& contexts() {
  static std::vector<std::pair<ImGuiContext*, KitContext*>> list;
  return list;
}

} // namespace

void FrameRequests::repaint_after(double now, double delay) {
  // A negative delay counts as none, and the earliest request wins: at time 10, delays of 5 and
  // then 2 give 15 and then 12, and a later delay of 8 leaves 12.
  const double at = now + std::max(delay, 0.0);
  repaint_at = repaint_at ? std::min(*repaint_at, at) : at;
}

struct KitContext::HiddenKeys {
  std::array<bool, std::extent_v<decltype(ImGuiIO::KeysDown)>> down{};
  std::array<float, std::extent_v<decltype(ImGuiIO::KeysDownDuration)>> duration{};
  std::array<float, std::extent_v<decltype(ImGuiIO::KeysDownDurationPrev)>> duration_before{};
};

KitContext::KitContext(ImGuiContext* imgui, FontTable fonts)
    : imgui_(imgui), fonts_(std::move(fonts)) {
  // The list holds a bare pointer, so the object has to stay at this address until its destructor
  // runs.
  contexts().emplace_back(imgui_, this);
}

void KitContext::hide_keys_for_frame(ImGuiIO& io) {
  // Only the first call before a restore saves the keys; a second would otherwise save the blanked
  // arrays over the real ones.
  if (!hidden_keys_) {
    hidden_keys_ = std::make_unique<HiddenKeys>();
    std::copy(std::begin(io.KeysDown), std::end(io.KeysDown), hidden_keys_->down.begin());
    std::copy(std::begin(io.KeysDownDuration), std::end(io.KeysDownDuration),
              hidden_keys_->duration.begin());
    std::copy(std::begin(io.KeysDownDurationPrev), std::end(io.KeysDownDurationPrev),
              hidden_keys_->duration_before.begin());
  }
  // Neither down, nor pressed, nor released in this frame.
  std::fill(std::begin(io.KeysDown), std::end(io.KeysDown), false);
  std::fill(std::begin(io.KeysDownDuration), std::end(io.KeysDownDuration), -1.0f);
  std::fill(std::begin(io.KeysDownDurationPrev), std::end(io.KeysDownDurationPrev), -1.0f);
}

void KitContext::restore_hidden_keys(ImGuiIO& io) {
  if (!hidden_keys_) {
    return;
  }
  std::copy(hidden_keys_->down.begin(), hidden_keys_->down.end(), std::begin(io.KeysDown));
  std::copy(hidden_keys_->duration.begin(), hidden_keys_->duration.end(),
            std::begin(io.KeysDownDuration));
  std::copy(hidden_keys_->duration_before.begin(), hidden_keys_->duration_before.end(),
            std::begin(io.KeysDownDurationPrev));
  // Dropping the copy lets the next hide save afresh, and makes a repeated restore do nothing.
  hidden_keys_.reset();
}

KitContext::~KitContext() {
  std::erase_if(contexts(), [this](const auto& entry) { return entry.second == this; });
}

KitContext& kit_context() {
  ImGuiContext* current = ImGui::GetCurrentContext();
  // The first match wins, so a second KitContext for the same ImGui context would not be found
  // while the first lives.
  for (const auto& [imgui, kit] : contexts()) {
    if (imgui == current) {
      return *kit;
    }
  }
  // Drawing with the kit before the window made its context is a bug of the caller.
  std::fputs("the UI kit was used without a KitContext for the current ImGui context\n", stderr);
  std::abort();
}

ImGuiID combine_id(ImGuiID seed, std::string_view text) {
  // ImGui's hash starts again from the seed at a "###" in the text, so what stands before it does
  // not affect the id.
  return ImHashStr(text.data(), text.size(), seed);
}

namespace {

// One mark for the whole context, whichever window or area the list sits in.
ImGuiID list_focus_id() {
  return combine_id(0, "list");
}

} // namespace

void give_list_focus(std::uint64_t list) {
  kit_context().memory().set(list_focus_id(), list);
}

bool is_list_focus(std::uint64_t list) {
  const std::uint64_t* held = kit_context().memory().get<std::uint64_t>(list_focus_id());
  // With no mark stored the holder counts as 0, so asking about list 0 then gives true.
  return (held != nullptr ? *held : 0) == list;
}

} // namespace quorvel::desktop::kit
