/*
 * Small pieces for settings pages: a status row, a scrolling file list, a wrapped label and a
 * captioned text field. They draw at the current cursor and leave the layout around them to the
 * caller. The file list is the one that carries state from frame to frame, in the storage of the
 * window it is drawn in.
 */
#include "quorvel/desktop/kit/small_widgets.h"

#include "quorvel/desktop/kit/badges.h"
#include "quorvel/desktop/kit/fields.h"
#include "quorvel/desktop/kit/kit_context.h"

#include "control.h"

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>

namespace quorvel::desktop::kit {

std::string run_as_row_text(const RunAsEntry& entry) {
  const std::string text =
      fmt::format("{}: {} {}", entry.scope ? std::string_view(*entry.scope) : EVERYTHING_SCOPE,
                  entry.account, entry.detail);
  // An entry with an error reads "scope: account detail - error"; one without ends after the
  // detail.
  return entry.error ? fmt::format("{} - {}", text, *entry.error) : text;
}

void show_run_as_row(const RunAsEntry& entry) {
  const float height = ImGui::GetTextLineHeight();
  const auto [cell, visible] =
      detail::add_control(ImGui::GetID("run-as-dot"), ImVec2(12, height), detail::Sense::Hover);
  // The cell takes its place in the line even when it isn't visible, so the text beside it doesn't
  // move.
  if (visible) {
    paint_status_dot(*ImGui::GetWindowDrawList(), detail::centre_of(cell),
                     entry.error ? RED : GREEN);
  }
  ImGui::SameLine();
  const std::string text = run_as_row_text(entry);
  ImGui::PushStyleColor(ImGuiCol_Text, to_imgui(MUTED));
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::PopStyleColor();
}

void show_file_list_area(const std::function<void()>& rows) {
  ImGui::Dummy(ImVec2(FILE_LIST_MIN_WIDTH, 0));
  const ImGuiID id = ImGui::GetID("file-list-area");
  // Fetched before BeginChild, so the height is kept with the outer window and not with the child.
  ImGuiStorage& storage = *ImGui::GetStateStorage();
  // The rows' height is known once they were drawn: the area takes last frame's, up to its most.
  const float rows_height = storage.GetFloat(id, FILE_LIST_MOST_HEIGHT);
  // The first frame has no stored height and uses the most. The floor of 1 matters because ImGui
  // reads a child height of 0 as all the space that remains.
  const float height = std::clamp(rows_height, 1.0f, FILE_LIST_MOST_HEIGHT);
  const float width = std::max(ImGui::GetContentRegionAvail().x, FILE_LIST_MIN_WIDTH);
  ImGui::BeginChild(id, ImVec2(width, height), false);
  const float top = ImGui::GetCursorPosY();
  rows();
  // The cursor stands one item spacing below the last row, which is taken off. With no rows the
  // result is negative, and the clamp turns it into 1.
  const float drawn = ImGui::GetCursorPosY() - top - ImGui::GetStyle().ItemSpacing.y;
  ImGui::EndChild();
  if (drawn != rows_height) {
    storage.SetFloat(id, drawn);
    // Compares the clamped heights: rows that grow further while the area is already at its most
    // change the stored number but need no extra frame.
    if (std::clamp(drawn, 1.0f, FILE_LIST_MOST_HEIGHT) != height) {
      kit_context().requests().repaint_now = true; // the next frame shows the new height
    }
  }
}

void add_sized_label(std::string_view text, Colour colour) {
  const ImGuiWindow& window = *ImGui::GetCurrentWindow();
  const float wrap_at = window.DC.TextWrapPos;
  const float x = ImGui::GetCursorPosX();
  // A layout that wraps at a fixed place gives the width; otherwise what remains of it.
  const float width =
      wrap_at > 0 ? std::max(wrap_at - x, 1.0f) : std::max(ImGui::GetContentRegionAvail().x, 1.0f);
  ImGui::PushTextWrapPos(x + width);
  ImGui::PushStyleColor(ImGuiCol_Text, to_imgui(colour));
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::PopStyleColor();
  ImGui::PopTextWrapPos();
}

Response show_labeled_field_content(std::string_view caption, std::string& text,
                                    std::string_view hint) {
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 4));
  ImGui::PushStyleColor(ImGuiCol_Text, to_imgui(MUTED));
  ImGui::TextUnformatted(caption.data(), caption.data() + caption.size());
  ImGui::PopStyleColor();
  Response response = add_text_field(text, hint);
  ImGui::PopStyleVar();
  return response;
}

} // namespace quorvel::desktop::kit
