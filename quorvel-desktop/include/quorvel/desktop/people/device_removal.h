#pragma once
// The People page's entries that remove a person's computer or one part of it: the body of the
// computer's popup with "Remove device" or "Remove all of it", and the icon beside each part.
// Neither removes anything: each returns what the page's confirmation is to ask about. Window
// thread only.

#include "quorvel/desktop/kit/response.h"

#include "quorvel/proto/device.h"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::desktop {

inline constexpr std::string_view REMOVE_DEVICE = "Remove device";
inline constexpr std::string_view REMOVE_ALL_OF_IT = "Remove all of it";
inline constexpr std::string_view REMOVE_ONLY_THIS_PART = "Remove only this part";
inline constexpr std::string_view CANNOT_REMOVE_THIS_COMPUTER =
    "You cannot remove the device you are using. Use another admin device.";
inline constexpr std::string_view YOU_ARE_USING_THIS_ONE = "You are using this one";
inline constexpr float ONE_DEVICE_POPUP_WIDTH = 250;
inline constexpr float DEVICES_POPUP_WIDTH = 300;

// The devices the page's confirmation asks about removing, under the label it names them by;
// copies, so the question stands while the list changes.
struct RemoveDevicesAsked {
  std::string label;
  std::vector<proto::Device> devices;
  friend bool operator==(const RemoveDevicesAsked&, const RemoveDevicesAsked&) = default;
};

// The popup body of a computer named `label`: its heading, for several devices each part with
// its own removal icon, and the red entry "Remove device" (one device) or "Remove all of it",
// disabled on the computer this app runs on (`is_this_computer`). `own` is this device, none
// when unknown.
std::optional<RemoveDevicesAsked>
show_remove_computer_entry(std::string_view label, std::span<const proto::Device* const> devices,
                           bool is_this_computer, const proto::Device* own);

// The icon "Remove only this part" at the end of a part's row; disabled, it takes no click and
// says "You are using this one" on hover.
kit::Response add_remove_part_button(bool enabled);

// One part's line and the icon "Remove only this part", disabled for this device.
std::optional<RemoveDevicesAsked> show_remove_device_icon(const proto::Device& device,
                                                          bool is_this_device);

} // namespace quorvel::desktop
