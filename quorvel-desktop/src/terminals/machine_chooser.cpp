/*
 * Offers the machines on which the user can open a shell and reports the one picked, by keyboard
 * or mouse, with the place to open it. Each frame show_machine_chooser reads the keys, shows the
 * filter field, builds the list anew with shell_machines and then draws the rows. The selected
 * index, filter text and focus request live in MachineChooser between frames, so the index must be
 * fitted to the new list before it is used. The card and popup functions differ in width and form.
 */
#include "quorvel/desktop/terminals/machine_chooser.h"

#include "quorvel/desktop/kit/dialog_rows.h"
#include "quorvel/desktop/kit/icons.h"
#include "quorvel/desktop/kit/palette.h"
#include "quorvel/desktop/kit/text_layout.h"

#include "quorvel/mesh/network_view/device_access.h"

#include "quorvel/crypto/ed25519.h"

#include "quorvel/base/code_points.h"
#include "quorvel/base/utf8_text.h"

#include <imgui.h>
#include <imgui_stdlib.h>

#include <algorithm>

namespace quorvel::desktop {

// Keeps the order of session.devices. An empty or blank filter gives an empty needle, which is
// found in every name, so each machine that passes the earlier checks is offered.
std::vector<proto::Device> shell_machines(const SessionState& session, std::string_view filter) {
  const std::string needle = base::lower_case(base::trim_white_space(filter));
  std::vector<proto::Device> offered;
  for (const proto::Device& device : session.devices) {
    // The app and the command line have no shells, and a machine waiting for an admin may not
    // be reached before it is approved.
    if (device.kind == proto::DeviceKind::Client || device.status == proto::DeviceStatus::Pending) {
      continue;
    }
    // A device whose id does not parse as an Ed25519 public key is left out.
    if (!crypto::Ed25519PublicKey::from_bytes(device.id.view())) {
      continue;
    }
    if (!device.online ||
        !mesh::device_access_set(device.access).contains(proto::Permission::Shell)) {
      continue;
    }
    // Tags are compared as stored: a tag is a name the admin typed in its own case.
    const bool matches =
        base::lower_case(device.name).find(needle) != std::string::npos ||
        std::any_of(device.tags.begin(), device.tags.end(),
                    [&](const std::string& tag) { return tag.find(needle) != std::string::npos; });
    if (matches) {
      offered.push_back(device);
    }
  }
  return offered;
}

} // namespace quorvel::desktop

namespace quorvel::desktop {

namespace {

constexpr float CHOOSER_ROW_HEIGHT = 36;
constexpr float CHOOSER_ROWS_MOST_HEIGHT = 300;
constexpr float CHOOSER_SPLIT_BUTTON = 26;
constexpr float CHOOSER_ICON = 14;
// The hint of the filter field: the muted text at 70 %.
constexpr kit::Colour CHOOSER_HINT_COLOUR{106, 113, 125, 179};
constexpr kit::FontKey CHOOSER_NAME_FONT{kit::FontFamily::Proportional, 14};
constexpr kit::FontKey CHOOSER_TAGS_FONT{kit::FontFamily::Proportional, 12};

// from_right runs from the row's right edge to the button's centre. At 26 wide, the button at 20
// covers 7 to 33 and the one at 48 covers 35 to 61, so they do not overlap.
struct SplitButton {
  float from_right;
  std::string_view tooltip;
  kit::IconKind icon;
  OpenPlace place;
};
constexpr SplitButton CHOOSER_SPLIT_BUTTONS[] = {
    {20, OPEN_BELOW_TEXT, kit::IconKind::SplitDown, OpenPlace::Below},
    {48, OPEN_RIGHT_TEXT, kit::IconKind::SplitRight, OpenPlace::Right},
};

// The filter field can stay active while the pointer is over the rows, so hovering must count even
// when another item is active. The rectangle is not clipped; the window test is what rejects a
// pointer outside the visible list.
bool mouse_in(ImVec2 min, ImVec2 max) {
  return ImGui::IsWindowHovered(ImGuiHoveredFlags_AllowWhenBlockedByActiveItem) &&
         ImGui::IsMouseHoveringRect(min, max, false);
}

ChosenMachine chosen_from(const proto::Device& device, OpenPlace place) {
  return ChosenMachine{device.name, device.id, place};
}

// Passing both ends lets the view lack a terminating null, and the text is not read as a format
// string.
void show_muted_line(std::string_view text) {
  ImGui::PushStyleColor(ImGuiCol_Text, kit::to_imgui(kit::MUTED));
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::PopStyleColor();
}

// One row a machine: the green dot, the name, its tags if there is room, and in the tab form
// the buttons that open it next to the current pane while the pointer is on the row.
void draw_chooser_row(MachineChooser& chooser, const proto::Device& device, std::size_t index,
                      ChooserForm form, std::optional<ChosenMachine>& result) {
  const ImGuiIO& io = ImGui::GetIO();
  const float width = ImGui::GetContentRegionAvail().x;
  const ImVec2 min = ImGui::GetCursorScreenPos();
  const ImVec2 max(min.x + width, min.y + CHOOSER_ROW_HEIGHT);
  // The row is painted straight into the draw list, so this empty item is what claims its space in
  // the layout and lets the list scroll.
  ImGui::Dummy(ImVec2(width, CHOOSER_ROW_HEIGHT));
  const bool hovered = mouse_in(min, max);
  // A resting pointer does not select; otherwise it would undo every move made with the arrow
  // keys.
  if (hovered && (io.MouseDelta.x != 0 || io.MouseDelta.y != 0)) {
    chooser.selected = index;
  }
  ImDrawList& list = *ImGui::GetWindowDrawList();
  if (chooser.selected == index) {
    list.AddRectFilled(min, max, kit::to_imgui(kit::SURFACE), 7);
  }
  const bool split_buttons = hovered && form == ChooserForm::Tab;
  // The buttons reach 61 from the right edge, so 66 keeps the name and tags clear of them.
  const float reserve = split_buttons ? 66 : 10;
  const float middle = (min.y + max.y) / 2;
  list.AddCircleFilled(ImVec2(min.x + 16, middle), 3.5f, kit::to_imgui(kit::GREEN));
  const kit::LaidOutText name = kit::layout_elided_text(device.name, CHOOSER_NAME_FONT, kit::TEXT,
                                                        std::max(0.0f, width - 34 - reserve));
  kit::paint_text(list, ImVec2(min.x + 30, middle - name.size.y / 2), name);
  // The name goes first and the tags get what is left. In a row 400 wide without buttons, a name
  // 100 wide leaves 400 - 34 - 10 - 100 - 12 = 244. At 30 or less the tags are dropped rather than
  // cut to a stub.
  const float room = width - 34 - reserve - name.size.x - 12;
  if (room > 30 && !device.tags.empty()) {
    std::string tags;
    for (const std::string& tag : device.tags) {
      tags += tags.empty() ? tag : ", " + tag;
    }
    const kit::LaidOutText shown =
        kit::layout_elided_text(tags, CHOOSER_TAGS_FONT, kit::MUTED, room);
    kit::paint_text(list, ImVec2(max.x - reserve - shown.size.x, middle - shown.size.y / 2), shown);
  }
  const bool clicked = hovered && ImGui::IsMouseClicked(ImGuiMouseButton_Left);
  bool on_button = false;
  if (split_buttons) {
    for (const SplitButton& button : CHOOSER_SPLIT_BUTTONS) {
      const ImVec2 centre(max.x - button.from_right, middle);
      const ImVec2 button_min(centre.x - CHOOSER_SPLIT_BUTTON / 2,
                              centre.y - CHOOSER_SPLIT_BUTTON / 2);
      const ImVec2 button_max(centre.x + CHOOSER_SPLIT_BUTTON / 2,
                              centre.y + CHOOSER_SPLIT_BUTTON / 2);
      const bool over = mouse_in(button_min, button_max);
      if (over) {
        list.AddRectFilled(button_min, button_max, kit::to_imgui(kit::BORDER), 5);
        const std::string tooltip(button.tooltip);
        ImGui::SetTooltip("%s", tooltip.c_str());
      }
      kit::paint_icon(list, ImVec2(centre.x - CHOOSER_ICON / 2, centre.y - CHOOSER_ICON / 2),
                      ImVec2(centre.x + CHOOSER_ICON / 2, centre.y + CHOOSER_ICON / 2), button.icon,
                      over ? kit::TEXT : kit::MUTED);
      if (over && clicked) {
        result = chosen_from(device, button.place);
      }
      // Remembered so that a click on a button does not also count as a click on the row, which
      // would replace the button's place.
      on_button = on_button || over;
    }
  }
  if (clicked && !on_button) {
    result = chosen_from(device, form == ChooserForm::Tab && io.KeyCtrl ? OpenPlace::Right
                                                                        : OpenPlace::NewTab);
  }
  if (hovered) {
    ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  }
}

// Writes to chosen when a choice was made and otherwise leaves it as it was, so the caller's
// earlier value survives frames without one.
void show_chooser_at_width(float width, MachineChooser& chooser, const SessionState& session,
                           ChooserForm form, std::optional<ChosenMachine>& chosen) {
  if (std::optional<ChosenMachine> choice = show_machine_chooser(chooser, session, form, width)) {
    chosen = std::move(choice);
  }
}

} // namespace

// Returns a value in the frame in which a machine is picked. Enter opens a new tab; in the tab
// form Ctrl+Enter opens to the right, while in the plain form it does nothing. The arrows are
// ignored while Ctrl is held. A click on a row is handled after Enter and replaces its result.
std::optional<ChosenMachine> show_machine_chooser(MachineChooser& chooser,
                                                  const SessionState& session, ChooserForm form,
                                                  float width) {
  const ImGuiIO& io = ImGui::GetIO();
  bool enter = false;
  bool split = false;
  if (!io.KeyCtrl) {
    if (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_DownArrow))) {
      chooser.selected += 1;
    }
    if (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_UpArrow)) && chooser.selected > 0) {
      chooser.selected -= 1;
    }
    enter = kit::enter_pressed();
  } else if (form == ChooserForm::Tab && kit::enter_pressed()) {
    split = true;
    enter = true;
  }

  ImGui::PushID("filter");
  // The request is cleared as it is used, so focus is taken once. SetKeyboardFocusHere acts on the
  // next widget, so it must come before the field with no other widget between.
  if (chooser.focus) {
    chooser.focus = false;
    ImGui::SetKeyboardFocusHere();
  }
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(10, 7));
  ImGui::PushStyleColor(ImGuiCol_TextDisabled, kit::to_imgui(CHOOSER_HINT_COLOUR));
  ImGui::SetNextItemWidth(width);
  const std::string hint(CHOOSER_FILTER_HINT);
  // An edit changes which machines are listed, so the selection returns to the first one.
  if (ImGui::InputTextWithHint("##field", hint.c_str(), &chooser.filter)) {
    chooser.selected = 0;
  }
  ImGui::PopStyleColor();
  ImGui::PopStyleVar();
  ImGui::PopID();

  const std::vector<proto::Device> machines = shell_machines(session, chooser.filter);
  // The down arrow adds 1 without knowing the list's length, and machines can go offline between
  // frames. With 3 machines an index of 3 becomes 2. The empty case is split off because size() -
  // 1 would wrap around to a huge number.
  chooser.selected = machines.empty() ? 0 : std::min(chooser.selected, machines.size() - 1);
  std::optional<ChosenMachine> result;
  if (enter && chooser.selected < machines.size()) {
    result = chosen_from(machines[chooser.selected], split ? OpenPlace::Right : OpenPlace::NewTab);
  }
  ImGui::Dummy(ImVec2(0, 2));
  if (machines.empty()) {
    // Trimmed as in shell_machines, so a filter of spaces counts as none and the text says there
    // is no machine rather than no match.
    show_muted_line(base::trim_white_space(chooser.filter).empty() ? CHOOSER_NO_MACHINE
                                                                   : CHOOSER_NO_MATCH);
  } else {
    const auto count = static_cast<float>(machines.size());
    // Three rows need 3 * 36 + 2 * 2 = 112. Eight would need 302, so the height stops at 300 and
    // the list scrolls. The gap of 2 must match the item spacing pushed below.
    const float height =
        std::min(CHOOSER_ROWS_MOST_HEIGHT, count * CHOOSER_ROW_HEIGHT + (count - 1) * 2);
    ImGui::BeginChild("rows", ImVec2(width, height), false);
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 2));
    for (std::size_t i = 0; i < machines.size(); ++i) {
      ImGui::PushID(static_cast<int>(i));
      draw_chooser_row(chooser, machines[i], i, form, result);
      ImGui::PopID();
    }
    ImGui::PopStyleVar();
    ImGui::EndChild();
  }
  if (form == ChooserForm::Tab) {
    ImGui::Dummy(ImVec2(0, 2));
    show_muted_line(CHOOSER_TAB_HINT);
  }
  return result;
}

void show_chooser_card(MachineChooser& chooser, const SessionState& session,
                       std::optional<ChosenMachine>& chosen) {
  show_chooser_at_width(CHOOSER_CARD_WIDTH, chooser, session, ChooserForm::Plain, chosen);
}

void show_chooser_popup(MachineChooser& chooser, const SessionState& session,
                        std::optional<ChosenMachine>& chosen) {
  show_chooser_at_width(CHOOSER_POPUP_WIDTH, chooser, session, ChooserForm::Tab, chosen);
}

} // namespace quorvel::desktop
