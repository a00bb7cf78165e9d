#include "quorvel/desktop/kit/clickable_labels.h"

#include <imgui_internal.h>

#include <unordered_map>

namespace quorvel::desktop::kit {

namespace {

// One list per ImGui context (the tests' headless contexts and the window's live side by
// side), emptied as each frame begins and dropped with its context, whose address a later
// context may get.
std::unordered_map<const ImGuiContext*, std::vector<ClickableControl>>& lists() {
  static std::unordered_map<const ImGuiContext*, std::vector<ClickableControl>> lists;
  return lists;
}

std::vector<ClickableControl>& list_of(ImGuiContext& context) {
  auto found = lists().find(&context);
  if (found != lists().end()) {
    return found->second;
  }
  ImGuiContextHook starts;
  starts.Type = ImGuiContextHookType_NewFramePre;
  starts.Callback = [](ImGuiContext* each, ImGuiContextHook*) {
    lists()[each].clear();
  };
  ImGui::AddContextHook(&context, &starts);
  ImGuiContextHook ends;
  ends.Type = ImGuiContextHookType_Shutdown;
  ends.Callback = [](ImGuiContext* each, ImGuiContextHook*) {
    lists().erase(each);
  };
  ImGui::AddContextHook(&context, &ends);
  return lists()[&context];
}

} // namespace

void record_clickable(const ClickableControl& control) {
  list_of(*ImGui::GetCurrentContext()).push_back(control);
}

const std::vector<ClickableControl>& clickable_controls() {
  return list_of(*ImGui::GetCurrentContext());
}

} // namespace quorvel::desktop::kit
