/*
 * Draws the name, owner, ID and role of this computer. this_device_rows picks the values that are
 * known, show_copyable_row draws one of them and reports a click on its copy button, and
 * show_this_device_card returns the label of the copied row for its caller to announce.
 */
#include "quorvel/desktop/settings_page/this_device_card.h"

#include "quorvel/desktop/kit/buttons.h"
#include "quorvel/desktop/kit/copy_feedback.h"
#include "quorvel/desktop/kit/fonts.h"
#include "quorvel/desktop/kit/icons.h"
#include "quorvel/desktop/kit/labels.h"
#include "quorvel/desktop/kit/palette.h"
#include "quorvel/desktop/kit/value_label.h"

#include <fmt/format.h>

#include <imgui.h>

#include <algorithm>

namespace quorvel::desktop {
namespace {

constexpr float LABEL_COLUMN = 110;

std::string_view role_word(proto::MemberRole role) {
  switch (role) {
  case proto::MemberRole::Admin:
    return "Admin";
  case proto::MemberRole::Member:
    return "Member";
  }
  // Reached by a value outside the enumerators, which is shown as the lesser role.
  return "Member";
}

// A caption over its note, in a scope of its own.
void show_titled_note(const char* id, std::string_view title, std::string_view note) {
  ImGui::PushID(id);
  kit::add_title_and_note(title, note);
  ImGui::PopID();
}

// The label, the value cut to the line and its copy button; true in the frame it copied.
bool show_copyable_row(const ThisDeviceRow& row) {
  ImGui::PushID(row.label.c_str());
  const float top = ImGui::GetCursorPosY();
  const float left = ImGui::GetCursorPosX();
  const kit::FontKey font = row.identifier ? kit::MONOSPACE_FONT : kit::BODY_FONT;
  // Centres the text on the taller button: a button of 28 and a line of 16 give 6. Text taller
  // than the button would give a negative offset, so the offset stops at 0.
  const float centred = std::max((kit::ICON_BUTTON_SIDE - ImGui::GetTextLineHeight()) / 2, 0.0f);
  ImGui::SetCursorPosY(top + centred);
  kit::add_elided_label(row.label, LABEL_COLUMN - 8, kit::BODY_FONT, kit::MUTED);
  ImGui::SameLine(left + LABEL_COLUMN);
  ImGui::SetCursorPosY(top + centred);
  kit::add_elided_label(row.value, ImGui::GetContentRegionAvail().x - kit::VALUE_ROW_BUTTON_ROOM,
                        font, kit::TEXT);
  ImGui::SameLine();
  ImGui::SetCursorPosY(top);
  // Gets the full value, though the label before it may show it cut.
  const bool copied = kit::add_copy_button(row.value, row.label).clicked;
  ImGui::PopID();
  return copied;
}

} // namespace

std::vector<ThisDeviceRow> this_device_rows(const ThisDeviceView& view) {
  std::vector<ThisDeviceRow> rows;
  if (view.name) {
    rows.push_back({"Name", *view.name, false});
  }
  if (view.own && view.own->user) {
    rows.push_back({"Belongs to", *view.own->user, false});
  }
  // The ID is added without a condition, so the list is never empty.
  rows.push_back({"Device ID", view.id.to_string(), true});
  return rows;
}

std::optional<std::string> show_this_device_card(const ThisDeviceView& view) {
  std::optional<std::string> copied;
  // The note stands where the Name row would be, which this_device_rows leaves out without a name.
  if (!view.name) {
    show_titled_note("device", "Name", NOT_IN_A_NETWORK_NOTE);
  }
  for (const ThisDeviceRow& row : this_device_rows(view)) {
    if (show_copyable_row(row)) {
      copied = row.label;
    }
  }
  if (view.own) {
    show_titled_note("role", "Role", role_word(view.own->role));
  }
  return copied;
}

} // namespace quorvel::desktop
