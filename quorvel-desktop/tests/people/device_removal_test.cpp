/*
 * Checks the controls that ask for a computer, or one part of it, to be removed, and what they
 * hand back for the confirmation. The entry is drawn inside a popup held open across frames, first
 * for a computer of three devices and of one, then for the computer the app runs on. The tests
 * click a control and look at the label and devices asked for, or at the absence of any request.
 */
#include "quorvel/desktop/people/device_removal.h"

#include "quorvel/desktop/kit/clickable_labels.h"
#include "quorvel/desktop/testing/headless_ui.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::desktop::device_removal_test {
namespace {

using testing::HeadlessUi;

proto::Device client(std::string hostname, std::uint8_t id) {
  proto::Device device;
  device.id = proto::EndpointId(proto::EndpointId::Array{id});
  device.name = hostname;
  device.kind = proto::DeviceKind::Client;
  device.info.hostname = std::move(hostname);
  device.info.os = "linux";
  device.online = true;
  return device;
}

std::vector<const proto::Device*> pointers(const std::vector<proto::Device>& devices) {
  std::vector<const proto::Device*> out;
  for (const proto::Device& device : devices) {
    out.push_back(&device);
  }
  return out;
}

// Draws `body` in a popup kept open, as the computer row does, and gives its content's width.
void in_popup(const std::function<void()>& body, float& content_width) {
  // A click can close the popup, so it is opened again whenever it is found closed; otherwise
  // later frames would draw no body and leave the width stale. Opening and beginning happen in the
  // same window, as ImGui derives the popup's id from it.
  if (!ImGui::IsPopupOpen("computer")) {
    ImGui::OpenPopup("computer");
  }
  if (ImGui::BeginPopup("computer")) {
    body();
    // Read before EndPopup, while the popup is still the current window. The padding on both sides
    // comes off, so the tests can compare the bare content width.
    content_width = ImGui::GetWindowWidth() - 2 * ImGui::GetStyle().WindowPadding.x;
    ImGui::EndPopup();
  }
}

// ImGui fits a popup to the content measured in an earlier frame, so its size and positions are
// right only after a few frames.
void settle(HeadlessUi& ui, const std::function<void()>& page) {
  for (int i = 0; i < 3; ++i) {
    ui.frame(page);
  }
}

TEST(DeviceRemoval, AComputerOfThreeDevicesIsRemovedWholeFromAWiderPopup) {
  HeadlessUi ui(ImVec2(700, 500));
  const std::vector<proto::Device> devices = {client("ada", 1), client("ada-network", 2),
                                              client("ada-cli", 3)};
  std::optional<RemoveDevicesAsked> asked;
  float width = 0;
  const auto page = [&] {
    in_popup([&] { asked = show_remove_computer_entry("ada", pointers(devices), false, nullptr); },
             width);
  };
  settle(ui, page);
  EXPECT_NEAR(width, 300, 1);
  EXPECT_TRUE(ui.find_text("Remove all of it"));
  EXPECT_FALSE(ui.find_text("Remove device"));
  ASSERT_TRUE(ui.click_text("Remove all of it", page));
  ASSERT_TRUE(asked);
  EXPECT_EQ(asked->label, "ada");
  EXPECT_EQ(asked->devices, devices);

  // One device: the narrower popup and its own words.
  const std::vector<proto::Device> one = {client("desk", 4)};
  // This draws in the same popup as before, so settling must also bring its width down from 300 to
  // 250.
  const auto single = [&] {
    in_popup([&] { asked = show_remove_computer_entry("desk", pointers(one), false, nullptr); },
             width);
  };
  settle(ui, single);
  EXPECT_NEAR(width, 250, 1);
  ASSERT_TRUE(ui.click_text("Remove device", single));
  ASSERT_TRUE(asked);
  EXPECT_EQ(asked->devices, one);
}

TEST(DeviceRemoval, OnThisComputerNeitherControlOpensAConfirmation) {
  HeadlessUi ui(ImVec2(700, 500));
  const std::vector<proto::Device> devices = {client("ada", 1), client("ada-cli", 3)};
  const proto::Device own = devices[1];
  std::optional<RemoveDevicesAsked> asked;
  float width = 0;
  const auto page = [&] {
    in_popup(
        [&] {
          // The answer is returned for a single frame. Keeping just the non-empty ones means that
          // a later frame cannot wipe a request, so an empty `asked` covers the frames drawn so
          // far.
          if (auto got = show_remove_computer_entry("ada", pointers(devices), true, &own)) {
            asked = std::move(got);
          }
        },
        width);
  };
  settle(ui, page);
  ui.click_text("Remove all of it", page);
  EXPECT_FALSE(asked);
  // The part icons: the app's may be removed alone; this device's may not. They are the
  // controls of the two part lines, in order.
  settle(ui, page);
  std::vector<kit::ClickableControl> icons;
  for (const kit::ClickableControl& control : kit::clickable_controls()) {
    // The width separates the small icon buttons from the wide text entries of the same popup.
    if (control.max.x - control.min.x < 40) {
      icons.push_back(control);
    }
  }
  ASSERT_EQ(icons.size(), 2u);
  // The own device is the command line, the second part, so the first icon works and the second
  // does not.
  EXPECT_TRUE(icons[0].enabled);
  EXPECT_FALSE(icons[1].enabled);
  const auto centre = [](const kit::ClickableControl& control) {
    return ImVec2((control.min.x + control.max.x) / 2, (control.min.y + control.max.y) / 2);
  };
  ui.click(centre(icons[1]), page);
  EXPECT_FALSE(asked);
  ui.click(centre(icons[0]), page);
  ASSERT_TRUE(asked);
  // Removing one part still carries the computer's label; the device list alone shows that it is
  // just the app.
  EXPECT_EQ(asked->label, "ada");
  EXPECT_EQ(asked->devices, std::vector<proto::Device>{devices[0]});
}

} // namespace
} // namespace quorvel::desktop::device_removal_test
