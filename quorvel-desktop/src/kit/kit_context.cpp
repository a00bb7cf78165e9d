#include "quorvel/desktop/kit/kit_context.h"

#include <imgui_internal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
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
  const double at = now + std::max(delay, 0.0);
  repaint_at = repaint_at ? std::min(*repaint_at, at) : at;
}

KitContext::KitContext(ImGuiContext* imgui, FontTable fonts)
    : imgui_(imgui), fonts_(std::move(fonts)) {
  contexts().emplace_back(imgui_, this);
}

KitContext::~KitContext() {
  std::erase_if(contexts(), [this](const auto& entry) { return entry.second == this; });
}

KitContext& kit_context() {
  ImGuiContext* current = ImGui::GetCurrentContext();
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
  return (held != nullptr ? *held : 0) == list;
}

} // namespace quorvel::desktop::kit
