/*
 * Gives an ImGui style the kit's spacing, borders, corner radii and colours. It starts from a
 * fresh style with ImGui's dark colours and then overwrites chosen entries, so the result does not
 * depend on what the style held before, and applying it again gives the same result.
 */
#include "quorvel/desktop/kit/app_style.h"

#include "quorvel/desktop/kit/modal_dialog.h"

namespace quorvel::desktop::kit {

void apply_app_style(ImGuiStyle& style) {
  // Resets every field, including those not set below. Sizes that were scaled earlier are lost, so
  // any scaling has to follow this call.
  style = ImGuiStyle();
  // Fills the whole colour table, so it has to run before the assignments below, which it would
  // otherwise overwrite. Entries not named there, such as the scrollbar colours, keep their dark
  // values.
  ImGui::StyleColorsDark(&style);

  style.ItemSpacing = ImVec2(8, 8);
  style.ItemInnerSpacing = ImVec2(8, 8);
  // Buttons and text fields are at least 30 points high: with the 14-point body text that is
  // 8 points above and below, where a taller text keeps the 6 of the button padding.
  style.FramePadding = ImVec2(12, 8);
  style.WindowPadding = ImVec2(18, 18);

  style.WindowBorderSize = 1;
  style.ChildBorderSize = 1;
  style.PopupBorderSize = 1;
  // ImGui draws no frame border by default; this gives buttons and text fields an outline in the
  // Border colour.
  style.FrameBorderSize = 1;
  style.TabBorderSize = 1;
  style.WindowRounding = 10;
  style.ChildRounding = 7;
  style.FrameRounding = 7;
  style.PopupRounding = 7;
  style.GrabRounding = 7;
  style.TabRounding = 7;
  style.ScrollbarRounding = 7;

  // Points into the style itself, so each assignment takes effect without a copy back.
  ImVec4* colours = style.Colors;
  colours[ImGuiCol_Text] = to_imgui_vec4(TEXT);
  colours[ImGuiCol_TextDisabled] = to_imgui_vec4(MUTED);
  colours[ImGuiCol_WindowBg] = to_imgui_vec4(PANEL);
  colours[ImGuiCol_PopupBg] = to_imgui_vec4(PANEL);
  colours[ImGuiCol_MenuBarBg] = to_imgui_vec4(PANEL);
  colours[ImGuiCol_Border] = to_imgui_vec4(BORDER);
  colours[ImGuiCol_Separator] = to_imgui_vec4(BORDER);
  colours[ImGuiCol_SeparatorHovered] = to_imgui_vec4(OUTLINE);
  colours[ImGuiCol_SeparatorActive] = to_imgui_vec4(ACCENT);
  // Fields rest on BG while windows use PANEL, which sets an input apart from the window around
  // it.
  colours[ImGuiCol_FrameBg] = to_imgui_vec4(BG);
  colours[ImGuiCol_FrameBgHovered] = to_imgui_vec4(HOVER_FILL);
  colours[ImGuiCol_FrameBgActive] = to_imgui_vec4(ACTIVE_FILL);
  colours[ImGuiCol_Button] = to_imgui_vec4(SURFACE);
  colours[ImGuiCol_ButtonHovered] = to_imgui_vec4(HOVER_FILL);
  colours[ImGuiCol_ButtonActive] = to_imgui_vec4(ACTIVE_FILL);
  colours[ImGuiCol_Header] = to_imgui_vec4(SELECTION_BACKGROUND);
  colours[ImGuiCol_HeaderHovered] = to_imgui_vec4(HOVER_FILL);
  colours[ImGuiCol_HeaderActive] = to_imgui_vec4(ACTIVE_FILL);
  colours[ImGuiCol_Tab] = to_imgui_vec4(SURFACE);
  colours[ImGuiCol_TabHovered] = to_imgui_vec4(HOVER_FILL);
  // A selected tab looks the same as a pressed button or header, since all three take ACTIVE_FILL.
  colours[ImGuiCol_TabActive] = to_imgui_vec4(ACTIVE_FILL);
  colours[ImGuiCol_TabUnfocused] = to_imgui_vec4(SURFACE);
  colours[ImGuiCol_TabUnfocusedActive] = to_imgui_vec4(ACTIVE_FILL);
  colours[ImGuiCol_CheckMark] = to_imgui_vec4(ACCENT);
  colours[ImGuiCol_SliderGrab] = to_imgui_vec4(OUTLINE);
  colours[ImGuiCol_SliderGrabActive] = to_imgui_vec4(ACCENT);
  colours[ImGuiCol_TextSelectedBg] = to_imgui_vec4(SELECTION_BACKGROUND);
  // Odd and even table rows differ only in that one kind gets BG_FAINT and the other lets the
  // window show through.
  colours[ImGuiCol_TableRowBg] = to_imgui_vec4(TRANSPARENT);
  colours[ImGuiCol_TableRowBgAlt] = to_imgui_vec4(BG_FAINT);
  colours[ImGuiCol_TableBorderStrong] = to_imgui_vec4(BORDER);
  colours[ImGuiCol_TableBorderLight] = to_imgui_vec4(BORDER);
  colours[ImGuiCol_NavHighlight] = to_imgui_vec4(ACCENT);
  colours[ImGuiCol_DragDropTarget] = to_imgui_vec4(ACCENT);
  colours[ImGuiCol_ModalWindowDimBg] = to_imgui_vec4(MODAL_BACKDROP);
}

} // namespace quorvel::desktop::kit
