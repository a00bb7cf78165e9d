/*
 * Draws the inside of a computer's popup and turns a click into a RemoveDevicesAsked; nothing is
 * removed here. A computer with several devices gets a line with a trash icon for each, then one
 * entry that asks for them all, while a computer with one device gets just the entry. The computer
 * and the part in use cannot be asked for, as their controls are drawn disabled.
 */
#include "quorvel/desktop/people/device_removal.h"

#include "quorvel/desktop/kit/enabled_buttons.h"
#include "quorvel/desktop/kit/icons.h"
#include "quorvel/desktop/kit/labels.h"
#include "quorvel/desktop/kit/palette.h"
#include "quorvel/desktop/page_parts/device_lines.h"
#include "quorvel/desktop/people/computer_row.h"

#include <imgui.h>

#include <algorithm>

namespace quorvel::desktop {

namespace {

constexpr float REMOVAL_MARGIN_X = 10;
constexpr float REMOVAL_MARGIN_Y = 6;
constexpr float REMOVAL_ICON_ROOM = 34;

// A frame with the popup's inner margins around what `body` draws.
template <typename Body> void draw_framed(float width, const Body& body) {
  ImGui::Dummy(ImVec2(width, REMOVAL_MARGIN_Y));
  ImGui::Indent(REMOVAL_MARGIN_X);
  ImGui::BeginGroup();
  // Takes both side margins off the item width, so an item that uses that width ends as far from
  // the right as it starts from the left.
  ImGui::PushItemWidth(width - 2 * REMOVAL_MARGIN_X);
  body();
  ImGui::PopItemWidth();
  ImGui::EndGroup();
  ImGui::Unindent(REMOVAL_MARGIN_X);
  ImGui::Dummy(ImVec2(width, REMOVAL_MARGIN_Y));
}

} // namespace

// Holds a request only on the frame of a click and is empty otherwise, so the caller must take it
// at once.
std::optional<RemoveDevicesAsked>
show_remove_computer_entry(std::string_view label, std::span<const proto::Device* const> devices,
                           bool is_this_computer, const proto::Device* own) {
  std::optional<RemoveDevicesAsked> asked;
  const float width = devices.size() > 1 ? DEVICES_POPUP_WIDTH : ONE_DEVICE_POPUP_WIDTH;
  draw_framed(width, [&] { kit::add_muted_label(computer_description(devices)); });
  show_separator_line();
  if (devices.size() > 1) {
    draw_framed(width, [&] {
      show_computer_parts(devices, own, [&](const proto::Device& device, bool is_this_device) {
        if (std::optional<RemoveDevicesAsked> part =
                show_remove_device_icon(device, is_this_device)) {
          asked = std::move(part);
        }
      });
    });
    show_separator_line();
  }
  const kit::Response entry =
      kit::add_enabled_menu_item(!is_this_computer, kit::IconKind::Trash,
                                 devices.size() > 1 ? REMOVE_ALL_OF_IT : REMOVE_DEVICE, kit::RED);
  // ImGui does not report a disabled item as hovered without this flag, and the tooltip is needed
  // exactly while the entry is disabled. It must directly follow the entry, as it asks about the
  // last item.
  if (is_this_computer && ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) {
    ImGui::SetTooltip("%s", CANNOT_REMOVE_THIS_COMPUTER.data());
  }
  if (entry.clicked) {
    RemoveDevicesAsked all{std::string(label), {}};
    // The devices are copied into the request, so it does not depend on the pointers of this
    // frame's list.
    for (const proto::Device* device : devices) {
      all.devices.push_back(*device);
    }
    asked = std::move(all);
  }
  // Both ways of asking, a part's icon and the whole entry, close the popup here.
  if (asked) {
    ImGui::CloseCurrentPopup();
  }
  return asked;
}

kit::Response add_remove_part_button(bool enabled) {
  return kit::add_enabled_icon_button(enabled, kit::IconKind::Trash, REMOVE_ONLY_THIS_PART,
                                      YOU_ARE_USING_THIS_ONE);
}

std::optional<RemoveDevicesAsked> show_remove_device_icon(const proto::Device& device,
                                                          bool is_this_device) {
  // Keeps 34 of the line free, so the icon fits beside the text.
  const float line_width = std::max(ImGui::GetContentRegionAvail().x - REMOVAL_ICON_ROOM, 0.0f);
  draw_person_device_line(device, line_width);
  ImGui::SameLine();
  if (!add_remove_part_button(!is_this_device).clicked) {
    return std::nullopt;
  }
  return RemoveDevicesAsked{device.name, {device}};
}

} // namespace quorvel::desktop
