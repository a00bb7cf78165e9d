#include "quorvel/desktop/kit/modal_dialog.h"

#include "quorvel/desktop/kit/fonts.h"
#include "quorvel/desktop/kit/kit_context.h"

#include <imgui_internal.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <string>

namespace quorvel::desktop::kit {

namespace {

// ImGui has no blurred shadows: rings of falling strength around the card stand in, the
// strongest next to it.
constexpr int SHADOW_RINGS = 10;

constexpr float TITLE_GAP = 6;

void paint_shadow(ImDrawList& painter, ImVec2 min, ImVec2 max) {
  const ImVec2 offset(0, MODAL_SHADOW_DROP);
  const float step = MODAL_SHADOW_BLUR / 2 / SHADOW_RINGS;
  for (int ring = SHADOW_RINGS; ring >= 1; --ring) {
    const float grow = step * static_cast<float>(ring);
    const float strength = 1.0f - static_cast<float>(ring) / (SHADOW_RINGS + 1);
    const Colour colour = shade(MODAL_SHADOW, strength / SHADOW_RINGS * 2.5f);
    painter.AddRectFilled(ImVec2(min.x + offset.x - grow, min.y + offset.y - grow),
                          ImVec2(max.x + offset.x + grow, max.y + offset.y + grow),
                          to_imgui(colour), MODAL_CORNER_RADIUS + grow);
  }
}

// Whether a dialog other than `id` was drawn at this level of dialogs earlier in this frame.
// ImGui keeps one open popup per level: opening a second one closes the first, which opens
// again and closes the second, so that neither is ever seen.
bool another_dialog_drawn(ImGuiID id) {
  const ImGuiContext& g = *GImGui;
  const int level = g.BeginPopupStack.Size;
  if (g.OpenPopupStack.Size <= level) {
    return false;
  }
  const ImGuiPopupData& open = g.OpenPopupStack[level];
  return open.PopupId != id && open.Window != nullptr &&
         (open.Window->Flags & ImGuiWindowFlags_Modal) != 0 && open.Window->Active;
}

// Whether a menu or list opened inside the dialog being drawn is open and was drawn in this
// frame (one that its caller stopped drawing is still on ImGui's stack, but closed).
bool popup_open_inside() {
  const ImGuiContext& g = *GImGui;
  for (int level = g.BeginPopupStack.Size; level < g.OpenPopupStack.Size; ++level) {
    const ImGuiWindow* popup = g.OpenPopupStack[level].Window;
    if (popup != nullptr && popup->Active) {
      return true;
    }
  }
  return false;
}

// Whether the pointer is over a menu or list opened inside the dialog being drawn, as the last
// frame drew it: asked before the dialog's content is drawn again.
bool hovering_popup_inside() {
  const ImGuiContext& g = *GImGui;
  for (int level = g.BeginPopupStack.Size; level < g.OpenPopupStack.Size; ++level) {
    const ImGuiWindow* popup = g.OpenPopupStack[level].Window;
    if (popup != nullptr && popup->WasActive &&
        ImGui::IsMouseHoveringRect(
            popup->Pos, ImVec2(popup->Pos.x + popup->Size.x, popup->Pos.y + popup->Size.y),
            false)) {
      return true;
    }
  }
  return false;
}

// Whether the dialog being drawn, `id`, is still open: its body may have closed it.
bool still_open(ImGuiID id) {
  const ImGuiContext& g = *GImGui;
  const int level = g.BeginPopupStack.Size - 1;
  return level >= 0 && g.OpenPopupStack.Size > level && g.OpenPopupStack[level].PopupId == id;
}

// Takes this frame's press of `key` from the input, so that nothing drawn later sees it.
void consume_key_press(ImGuiKey_ key) {
  const int index = ImGui::GetKeyIndex(key);
  if (index >= 0 && index < IM_ARRAYSIZE(ImGui::GetIO().KeysDownDuration)) {
    // Held a moment already: no longer a press, nor yet a repeat.
    ImGui::GetIO().KeysDownDuration[index] = FLT_MIN;
  }
}

} // namespace

bool show_modal_dialog(std::string_view id, std::string_view title, float width,
                       const std::function<void()>& content, Closing closing) {
  const std::string name(id);
  const ImGuiID popup_id = ImGui::GetID(name.c_str());
  KitMemory& memory = kit_context().memory();
  // Where the card's top was when it was first seen, and its height in the last frame.
  const ImGuiID top_key = ImGui::GetID((name + "##top").c_str());
  const ImGuiID height_key = ImGui::GetID((name + "##height").c_str());
  if (!ImGui::IsPopupOpen(name.c_str())) {
    // The dialog drawn first in the frame keeps the window; this one waits until it is gone.
    if (another_dialog_drawn(popup_id)) {
      return true;
    }
    ImGui::OpenPopup(name.c_str());
    memory.forget(top_key);
    memory.forget(height_key);
    // A new dialog is laid out unseen in its first frame; the next one shows it.
    kit_context().requests().repaint_now = true;
  }
  const ImGuiViewport& viewport = *ImGui::GetMainViewport();
  // A dialog opens centred; when its content grows or shrinks it keeps its top, so that what
  // the person is about to click does not move away, unless it would then leave the window.
  if (const float* top = memory.get<float>(top_key)) {
    const float* height = memory.get<float>(height_key);
    const float lowest_top = viewport.Pos.y + viewport.Size.y - (height ? *height : 0.0f);
    ImGui::SetNextWindowPos(
        ImVec2(viewport.GetCenter().x, std::max(viewport.Pos.y, std::min(*top, lowest_top))),
        ImGuiCond_Always, ImVec2(0.5f, 0.0f));
  } else {
    ImGui::SetNextWindowPos(viewport.GetCenter(), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
  }
  const float outer = width + 2 * MODAL_MARGIN;
  ImGui::SetNextWindowSizeConstraints(ImVec2(outer, 0), ImVec2(outer, FLT_MAX));
  // The backdrop is painted at the end of the frame with the style's colour, which the app's
  // style sets to MODAL_BACKDROP.
  ImGui::PushStyleColor(ImGuiCol_PopupBg, to_imgui(TRANSPARENT));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(MODAL_MARGIN, MODAL_MARGIN));
  ImGui::PushStyleVar(ImGuiStyleVar_PopupBorderSize, 0.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, MODAL_CORNER_RADIUS);
  const bool open = ImGui::BeginPopupModal(
      name.c_str(), nullptr,
      ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoResize |
          ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings);
  ImGui::PopStyleVar(3);
  ImGui::PopStyleColor();
  if (!open) {
    return true;
  }
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  const ImVec2 min = window->Pos;
  const ImVec2 max(window->Pos.x + window->Size.x, window->Pos.y + window->Size.y);
  // Asked before the content, while a dialog opened inside this one is still on top. A dialog
  // laid out for the first time is not seen yet: the Escape or click of this frame was meant
  // for the one before it.
  const bool topmost = ImGui::GetTopMostPopupModal() == window && !ImGui::IsWindowAppearing();
  // ImGui closes an open menu or list on Escape before anything is drawn, so whether one was
  // open when the key came is remembered from the end of the last frame.
  const ImGuiID popup_was_open_key = window->GetID("##popup was open");
  const bool* popup_was_open = memory.get<bool>(popup_was_open_key);
  const bool list_was_open = popup_was_open != nullptr && *popup_was_open;
  const bool escape_pressed =
      topmost && ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false);
  const bool escape = escape_pressed && !list_was_open;
  if (escape_pressed) {
    consume_key_press(ImGuiKey_Escape);
  }
  // A list of the dialog may hang out of the card: a click on it, or beside it, is meant for
  // the list, which takes its item or closes, and the dialog stays. ImGui leaves a list open
  // for a click beside a dialog, so that click closes it here.
  const bool click_beside = topmost && ImGui::IsMouseClicked(ImGuiMouseButton_Left) &&
                            !ImGui::IsMouseHoveringRect(min, max, false);
  const bool backdrop_click = click_beside && !list_was_open;
  if (click_beside && list_was_open && !hovering_popup_inside()) {
    ImGui::ClosePopupToLevel(GImGui->BeginPopupStack.Size, true);
  }
  ImDrawList& painter = *window->DrawList;
  // The card and its shadow go under the content, which is drawn first.
  painter.ChannelsSplit(2);
  painter.ChannelsSetCurrent(1);
  // The body is laid out exactly `width` wide, and starts 6 under the title.
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 0));
  ImGui::Dummy(ImVec2(width, 0));
  ImGui::PopStyleVar();
  ImGui::PushFont(kit_context().fonts().find(HEADING_FONT).font);
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing,
                      ImVec2(ImGui::GetStyle().ItemSpacing.x, TITLE_GAP));
  ImGui::TextUnformatted(title.data(), title.data() + title.size());
  ImGui::PopStyleVar();
  ImGui::PopFont();
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + width);
  content();
  ImGui::PopTextWrapPos();
  painter.ChannelsSetCurrent(0);
  painter.PushClipRect(viewport.Pos,
                       ImVec2(viewport.Pos.x + viewport.Size.x, viewport.Pos.y + viewport.Size.y));
  paint_shadow(painter, min, max);
  painter.AddRectFilled(min, max, to_imgui(MODAL_CARD), MODAL_CORNER_RADIUS);
  painter.AddRect(min, max, to_imgui(MODAL_CARD_STROKE), MODAL_CORNER_RADIUS, 0, 1.0f);
  painter.PopClipRect();
  painter.ChannelsMerge();

  // A body that closed the dialog itself ended it; it is not opened again.
  const bool closed_by_body = !still_open(popup_id);
  const bool dismissed = (escape || backdrop_click) && closing == Closing::ByEscapeAndBackdrop;
  const bool close = dismissed || closed_by_body;
  if (!ImGui::IsWindowAppearing()) {
    // ImGui fits a new window to its content over its first frames: the top is kept from the
    // first frame whose height is that of the frame before.
    const float* last_height = memory.get<float>(height_key);
    if (memory.get<float>(top_key) == nullptr && last_height != nullptr &&
        std::abs(*last_height - window->Size.y) < 0.5f) {
      memory.set(top_key, window->Pos.y);
    }
    memory.set(height_key, window->Size.y);
  }
  if (close) {
    memory.forget(popup_was_open_key);
    memory.forget(top_key);
    memory.forget(height_key);
    // This frame still shows the dialog; the next one, without it, is drawn even though the
    // Escape that closed it was taken from what the window loop sees of the input.
    kit_context().requests().repaint_now = true;
  } else {
    memory.set(popup_was_open_key, popup_open_inside());
  }
  if (close && !closed_by_body) {
    // A caller that keeps its dialog draws it again, which opens it again.
    ImGui::CloseCurrentPopup();
  }
  ImGui::EndPopup();
  return !close;
}

} // namespace quorvel::desktop::kit
