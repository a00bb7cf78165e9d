/*
 * Copies text to the clipboard and shows for a short while that it was copied. The time of each
 * copy is kept in the kit's memory under an id derived from the control's, so the controls hold no
 * state of their own; was_copied_recently reads it back and asks for the repaint that ends the
 * feedback. The invite button works differently: its mark follows a bool owned by the caller and
 * does not time out here.
 */
#include "quorvel/desktop/kit/copy_feedback.h"

#include "quorvel/desktop/kit/badges.h"
#include "quorvel/desktop/kit/buttons.h"
#include "quorvel/desktop/kit/fonts.h"
#include "quorvel/desktop/kit/icons.h"
#include "quorvel/desktop/kit/kit_context.h"
#include "quorvel/desktop/kit/palette.h"
#include "quorvel/desktop/kit/text_layout.h"

#include "control.h"

#include <fmt/format.h>

#include <cmath>
#include <string>

namespace quorvel::desktop::kit {

using detail::add_control;
using detail::centre_of;

namespace {

// Keeps the copy time apart from whatever else may be stored under the control's own id.
ImGuiID copy_record_id(ImGuiID id) {
  return combine_id(id, "copied");
}

// The pill of `width` × `height` around "Copied" at `min`.
void paint_pill(ImDrawList& painter, ImVec2 min, ImVec2 size) {
  const ImVec2 max(min.x + size.x, min.y + size.y);
  // Half the height rounds the ends fully: a pill 21 high gives 10.5, rounded to 11.
  const float radius = std::clamp(std::round(size.y / 2), 0.0f, 255.0f);
  painter.AddRectFilled(min, max, to_imgui(SURFACE), radius);
  detail::stroke_inside(painter, min, max, radius, GREEN, 1.0f);
  const ImVec2 text = measure_text(COPIED, BADGE_FONT);
  paint_text_job(painter, min.x + (size.x - text.x) / 2, (min.y + max.y) / 2, text.x + 1, COPIED,
                 BADGE_FONT, GREEN);
}

} // namespace

void copy_text_and_remember(ImGuiID id, std::string_view text) {
  // ImGui reads the clipboard text up to a null, which a string_view does not promise, hence the
  // owned copy.
  const std::string copied(text);
  ImGui::SetClipboardText(copied.c_str());
  remember_copy_time(id, ImGui::GetTime());
}

// `moment` must be on the clock of ImGui::GetTime, which was_copied_recently compares it with.
void remember_copy_time(ImGuiID id, double moment) {
  kit_context().memory().set(copy_record_id(id), moment);
}

// Empty when nothing was copied under this id; a time it does return may be long past.
std::optional<double> copied_at(ImGuiID id) {
  const double* at = kit_context().memory().get<double>(copy_record_id(id));
  return at != nullptr ? std::optional(*at) : std::nullopt;
}

bool was_copied_recently(ImGuiID id) {
  const double now = ImGui::GetTime();
  const std::optional<double> at = copied_at(id);
  if (!at || now - *at >= COPIED_FEEDBACK_SECONDS) {
    return false;
  }
  // Asks for a frame at the moment the feedback ends, so the mark does not stay until something
  // else causes a repaint. Copied at 10.0 and asked at 10.5, the wait is COPIED_FEEDBACK_SECONDS
  // less 0.5.
  kit_context().requests().repaint_after(now, COPIED_FEEDBACK_SECONDS - (now - *at));
  return true;
}

void paint_copied_pill(ImGuiID id, float x, float centre_y) {
  if (!was_copied_recently(id)) {
    return;
  }
  const ImVec2 text = measure_text(COPIED, BADGE_FONT);
  // Leaves 7 on either side of the word and 2 above and below it.
  const ImVec2 size(text.x + 14, text.y + 4);
  paint_pill(*ImGui::GetWindowDrawList(), ImVec2(x, centre_y - size.y / 2), size);
}

// A recent copy wins over the caption, and an empty caption falls back to the plain wording.
std::string copy_button_description(bool copied, std::string_view caption) {
  if (copied) {
    return std::string(COPIED);
  }
  if (!caption.empty()) {
    return fmt::format(COPY_NAMED, caption);
  }
  return std::string(COPY);
}

Response add_copy_button(std::string_view text, std::string_view caption) {
  // The text is part of the id, so buttons for different texts can share a scope. When a button's
  // text changes, its id changes too and the mark of the old text no longer shows on it.
  const ImGuiID id = combine_id(ImGui::GetID("copy-button"), text);
  const auto [response, visible] = add_control(id, ImVec2(ICON_BUTTON_SIDE, ICON_BUTTON_SIDE));
  if (response.clicked) {
    copy_text_and_remember(id, text);
  }
  // Asked after the click is handled, so the tick shows in the same frame, and before the
  // visibility test, so a clipped button still requests its repaint.
  const bool copied = was_copied_recently(id);
  if (!visible) {
    return response;
  }
  ImDrawList& painter = *ImGui::GetWindowDrawList();
  detail::paint_hover_background(painter, response);
  detail::paint_focus_ring(painter, response);
  const ImVec2 icon_min(response.min.x + 6, response.min.y + 6);
  const ImVec2 icon_max(response.max.x - 6, response.max.y - 6);
  if (copied) {
    paint_icon(painter, icon_min, icon_max, IconKind::Check, GREEN);
    const ImVec2 label = measure_text(COPIED, BADGE_FONT);
    const ImVec2 size(label.x + 14, label.y + 6);
    // The pill lies left of the button with a gap of 4 and takes no room in the layout: for a
    // button at 100 and a pill 60 wide, it spans 36 to 96.
    paint_pill(painter, ImVec2(response.min.x - 4 - size.x, centre_of(response).y - size.y / 2),
               size);
  } else {
    const Colour colour = !response.enabled  ? shade(MUTED, DISABLED_ICON)
                          : response.hovered ? TEXT
                                             : MUTED;
    paint_icon(painter, icon_min, icon_max, IconKind::Copy, colour);
  }
  if (ImGui::IsItemHovered()) {
    const std::string description = copy_button_description(copied, caption);
    // Passing the description through "%s" keeps a percent sign in a caption from being read as a
    // format.
    ImGui::SetTooltip("%s", description.c_str());
  }
  detail::point_while_hovered(response);
  return response;
}

// `copied` is only ever set to true here; the caller clears it when the mark should go, for
// instance for a new invite.
Response show_copy_invite_button(std::string_view invite, bool& copied) {
  const Response response = add_filled_button(IconKind::Copy, COPY_INVITE, SECONDARY_BUTTON);
  if (response.clicked) {
    const std::string text(invite);
    ImGui::SetClipboardText(text.c_str());
    copied = true;
  }
  if (copied) {
    ImGui::SameLine(0, 4);
    // Both the icon and the word are centred from this one top, because placing the icon moves the
    // cursor.
    const float top = ImGui::GetCursorScreenPos().y;
    // The mark sits on the middle of the button.
    ImGui::SetCursorScreenPos(
        ImVec2(ImGui::GetCursorScreenPos().x, top + (BUTTON_HEIGHT - COPIED_MARK_ICON) / 2));
    add_icon(IconKind::Check, COPIED_MARK_ICON, GREEN);
    ImGui::SameLine();
    const ImVec2 label = measure_text(COPIED, BODY_FONT);
    ImGui::SetCursorScreenPos(
        ImVec2(ImGui::GetCursorScreenPos().x, top + (BUTTON_HEIGHT - label.y) / 2));
    ImGui::PushStyleColor(ImGuiCol_Text, to_imgui(GREEN));
    ImGui::TextUnformatted(COPIED.data(), COPIED.data() + COPIED.size());
    ImGui::PopStyleColor();
  }
  return response;
}

// Takes the id of the control the menu belongs to, so the feedback appears on that control and not
// on the menu entry.
void add_copy_menu_entry(std::string_view word, ImGuiID id, std::string_view text) {
  if (add_menu_item(IconKind::Copy, fmt::format(COPY_NAMED, word), TEXT).clicked) {
    copy_text_and_remember(id, text);
  }
}

// `shown` is what is painted and measured, while `text` is what reaches the clipboard and forms
// the id, so a shortened form can stand for the full value.
Response add_copyable_text(std::string_view shown, std::string_view text, std::string_view caption,
                           FontKey font) {
  const ImGuiID id = combine_id(ImGui::GetID("copyable"), text);
  const ImVec2 size = measure_text(shown, font);
  const auto [response, visible] = add_control(id, size);
  if (response.clicked) {
    copy_text_and_remember(id, text);
  }
  // Without this id, all copyable texts in one scope would share a single "copy-menu" popup. The
  // popup must directly follow add_control, since it opens on a right click on the last item.
  ImGui::PushID(static_cast<int>(id));
  if (ImGui::BeginPopupContextItem("copy-menu")) {
    add_copy_menu_entry(caption, id, text);
    ImGui::EndPopup();
  }
  ImGui::PopID();
  // Read after both the click and the menu, so a copy made either way shows at once.
  const bool copied = was_copied_recently(id);
  if (!visible) {
    return response;
  }
  ImDrawList& painter = *ImGui::GetWindowDrawList();
  paint_text_job(painter, response.min.x, centre_of(response).y, size.x + 1, shown, font, TEXT);
  detail::paint_focus_ring(painter, response);
  // Painted after the text and from its left edge, so the pill covers the start of the text while
  // the feedback lasts.
  paint_copied_pill(id, response.min.x, centre_of(response).y);
  if (ImGui::IsItemHovered()) {
    const std::string tooltip =
        copied ? std::string(COPIED) : fmt::format(COPYABLE_TOOLTIP, text, caption);
    ImGui::SetTooltip("%s", tooltip.c_str());
  }
  detail::point_while_hovered(response);
  return response;
}

} // namespace quorvel::desktop::kit
