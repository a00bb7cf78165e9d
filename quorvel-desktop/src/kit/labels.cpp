/*
 * Draws the kit's text pieces, from plain labels to rows with a copy button. The simple ones push
 * a font or colour, submit text to ImGui and read the result back from the item just drawn. The
 * others reserve their space first, through a Dummy or a control, and paint into it themselves,
 * which lets them skip painting while out of view. Pushes and pops are paired within each
 * function, so the caller's style is unchanged afterwards.
 */
#include "quorvel/desktop/kit/labels.h"

#include "quorvel/desktop/kit/badges.h"
#include "quorvel/desktop/kit/copy_feedback.h"
#include "quorvel/desktop/kit/fonts.h"
#include "quorvel/desktop/kit/kit_context.h"
#include "quorvel/desktop/kit/sentences.h"
#include "quorvel/desktop/kit/text_layout.h"

#include "control.h"

#include <imgui.h>

#include <algorithm>
#include <cfloat>

namespace quorvel::desktop::kit {

namespace {

Response last_item() {
  // Reads ImGui's last submitted item, so it has to be called before anything else is submitted. A
  // click here is the press of the left button, not its release.
  Response response;
  response.id = ImGui::GetItemID();
  response.min = ImGui::GetItemRectMin();
  response.max = ImGui::GetItemRectMax();
  response.hovered = ImGui::IsItemHovered();
  response.clicked = ImGui::IsItemClicked();
  return response;
}

void label(std::string_view text) {
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
}

} // namespace

Response add_colored_label(std::string_view text, Colour colour) {
  ImGui::PushStyleColor(ImGuiCol_Text, to_imgui(colour));
  // A wrap position of 0 wraps at the right edge of the window's content; add_muted_text pushes
  // none and so leaves wrapping to its caller.
  ImGui::PushTextWrapPos(0.0f);
  label(text);
  ImGui::PopTextWrapPos();
  ImGui::PopStyleColor();
  return last_item();
}

Response add_mono_text(std::string_view text) {
  ImGui::PushFont(kit_context().fonts().find(MONOSPACE_FONT).font);
  ImGui::PushStyleColor(ImGuiCol_Text, to_imgui(TEXT));
  label(text);
  ImGui::PopStyleColor();
  ImGui::PopFont();
  return last_item();
}

Response add_heading(std::string_view text) {
  ImGui::PushFont(kit_context().fonts().find(HEADING_FONT).font);
  label(text);
  ImGui::PopFont();
  return last_item();
}

Response add_muted_text(std::string_view text) {
  ImGui::PushStyleColor(ImGuiCol_Text, to_imgui(MUTED));
  label(text);
  ImGui::PopStyleColor();
  return last_item();
}

Response add_muted_label(std::string_view text) {
  return add_colored_label(text, MUTED);
}

void add_list_item(std::string_view marker, Colour marker_colour, std::string_view text) {
  const ImVec2 at = ImGui::GetCursorScreenPos();
  // The Dummy takes the cell's room in the layout, as AddText only paints and does not move the
  // cursor. In a cell 20 high, a font of size 14 starts 3 down.
  ImGui::Dummy(ImVec2(LIST_MARKER_WIDTH, LIST_MARKER_HEIGHT));
  ImGui::GetWindowDrawList()->AddText(
      ImVec2(at.x, at.y + (LIST_MARKER_HEIGHT - ImGui::GetFontSize()) / 2), to_imgui(marker_colour),
      marker.data(), marker.data() + marker.size());
  ImGui::SameLine();
  // The text's first line is centred on the cell as the marker is.
  const float offset = std::max((LIST_MARKER_HEIGHT - ImGui::GetTextLineHeight()) / 2, 0.0f);
  ImGui::SetCursorScreenPos(
      ImVec2(ImGui::GetCursorScreenPos().x, ImGui::GetCursorScreenPos().y + offset));
  add_colored_label(text, MUTED);
}

Response add_laid_out_label(const TextLayout& layout) {
  const ImVec2 at = ImGui::GetCursorScreenPos();
  ImGui::Dummy(layout.size);
  // Out of view only the painting is skipped: the Dummy has already kept the layout and the scroll
  // height right.
  if (ImGui::IsItemVisible()) {
    paint_layout(*ImGui::GetWindowDrawList(), at, layout);
  }
  return last_item();
}

void add_grid_row(std::string_view caption, std::string_view value) {
  // The caller must have a table open, with two columns for the caption and the value to share a
  // row.
  ImGui::TableNextRow();
  ImGui::TableNextColumn();
  add_muted_text(caption);
  ImGui::TableNextColumn();
  label(value);
}

Response draw_two_line_item(std::string_view title, std::string_view subtitle) {
  const float width = ImGui::GetContentRegionAvail().x - 12;
  // The id comes from both texts, so items with equal titles and different subtitles stay apart.
  const std::string key = std::string(title) + "\n" + std::string(subtitle);
  const auto [response, visible] =
      detail::add_control(detail::id_of(key), ImVec2(width, 36), detail::Sense::Hover);
  if (!visible) {
    return response;
  }
  ImDrawList& painter = *ImGui::GetWindowDrawList();
  const float middle = detail::centre_of(response).y;
  // With the middle at 118, a lone title is placed at 118; with a subtitle the title goes to 109
  // and the subtitle to 127.
  paint_text_job(painter, response.min.x, subtitle.empty() ? middle : middle - 9, width, title,
                 BODY_SEMIBOLD_FONT, TEXT);
  if (!subtitle.empty()) {
    paint_text_job(painter, response.min.x, middle + 9, width, subtitle, SMALL_FONT, MUTED);
    if (response.hovered) {
      const std::string tip(subtitle);
      // Going through "%s" keeps a percent sign in the subtitle from being read as a format.
      ImGui::SetTooltip("%s", tip.c_str());
    }
  }
  return response;
}

void show_command_row(std::string_view command, bool& copied) {
  // 40 are left for the spacing and the copy button: 300 available gives a command 260 wide, and
  // less than 40 gives 0 rather than a negative width.
  const float width = std::max(ImGui::GetContentRegionAvail().x - 40, 0.0f);
  const std::string key(command);
  const auto [response, visible] =
      detail::add_control(detail::id_of(key), ImVec2(width, 28), detail::Sense::Hover);
  if (visible) {
    paint_text_job(*ImGui::GetWindowDrawList(), response.min.x, detail::centre_of(response).y,
                   width, command, MONOSPACE_FONT, TEXT);
    if (response.hovered) {
      ImGui::SetTooltip("%s", key.c_str());
    }
  }
  ImGui::SameLine();
  if (add_copy_button(command, "").clicked) {
    // Only ever set to true here, so the caller has to clear it.
    copied = true;
  }
}

void show_device_name_line(std::string_view name) {
  ImGui::PushFont(kit_context().fonts().find(BODY_SEMIBOLD_FONT).font);
  label(name);
  ImGui::PopFont();
  ImGui::SameLine();
  add_copy_button(name, "the name");
}

Response show_code_text(std::string_view text) {
  // FLT_MAX as the width limit means the code is not shortened, however long it is.
  const LaidOutText line = layout_elided_text(text, CODE_FONT, TEXT, FLT_MAX);
  const ImVec2 at = ImGui::GetCursorScreenPos();
  // An empty text still takes the height of a space, so the line does not collapse.
  ImGui::Dummy(ImVec2(line.size.x, std::max(line.size.y, measure_text(" ", CODE_FONT).y)));
  if (ImGui::IsItemVisible()) {
    paint_text(*ImGui::GetWindowDrawList(), at, line);
  }
  return last_item();
}

void add_title_and_note(std::string_view title, std::string_view note) {
  ImGui::BeginGroup();
  label(title);
  add_muted_text(note);
  ImGui::EndGroup();
}

void show_names_line(float width, std::span<const std::string> names) {
  const std::string line = join_with_and_more(names, NAMES_SHOWN);
  // Wrap positions count from the window's left edge, hence the cursor's x is added: at 20, a
  // width of 200 wraps at 220, and a width of 0 or less at 21.
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + std::max(width, 1.0f));
  label(line);
  ImGui::PopTextWrapPos();
}

void show_status_line(bool good, std::string_view text) {
  constexpr float DOT = 12;
  ImGui::BeginGroup();
  const float top = ImGui::GetCursorPosY();
  ImGui::SetCursorPosY(top + std::max((ImGui::GetTextLineHeight() - DOT) / 2, 0.0f));
  add_status_dot(good ? GREEN : AMBER);
  ImGui::SameLine(0, 8);
  // SameLine returns to the height of the dot, which was lowered to centre it, so the text is put
  // back at the line's top.
  ImGui::SetCursorPosY(top);
  add_colored_label(make_sentence(text), MUTED);
  ImGui::EndGroup();
}

} // namespace quorvel::desktop::kit
