/*
 * Checks the card about this device at two levels: the rows computed from a ThisDeviceView, and
 * the card as the whole settings page paints it in a headless window. The fixture draws the page
 * from its `view` and keeps what the last frame asked for in `asked`. The copy test carries that
 * answer on into apply_settings_asked, which turns it into a toast.
 */
#include "quorvel/desktop/settings_page/settings_page.h"
#include "quorvel/desktop/settings_page/this_device_card.h"

#include "quorvel/desktop/testing/headless_ui.h"

#include <gtest/gtest.h>

#include <imgui.h>

#include <optional>
#include <string>
#include <vector>

namespace quorvel::desktop::this_device_card_test {
namespace {

// The bytes count up from 0x10, so neighbouring bytes differ and a reordered or shortened id would
// not compare equal.
crypto::EndpointId sample_id() {
  crypto::EndpointId::Array bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<std::uint8_t>(0x10 + i);
  }
  return crypto::EndpointId(bytes);
}

proto::Device own_entry(proto::MemberRole role, std::optional<std::string> owner) {
  proto::Device device;
  device.id = sample_id();
  device.name = "ada-laptop";
  device.kind = proto::DeviceKind::Client;
  device.role = role;
  device.user = std::move(owner);
  return device;
}

// The device ID row is there in each case and is the one marked true. A missing name, entry or
// owner leaves its row out instead of giving an empty one.
TEST(ThisDeviceCard, RowsFollowWhatTheAppKnowsOfThisDevice) {
  const std::string id = sample_id().to_string();
  struct Case {
    const char* name;
    ThisDeviceView view;
    std::vector<ThisDeviceRow> want;
  };
  const Case cases[] = {
      {"outside a network", {std::nullopt, std::nullopt, sample_id()}, {{"Device ID", id, true}}},
      {"a person's device",
       {"ada-laptop", own_entry(proto::MemberRole::Admin, "ada@example.org"), sample_id()},
       {{"Name", "ada-laptop", false},
        {"Belongs to", "ada@example.org", false},
        {"Device ID", id, true}}},
      {"joined with a key not made for a person",
       {"kiosk", own_entry(proto::MemberRole::Member, std::nullopt), sample_id()},
       {{"Name", "kiosk", false}, {"Device ID", id, true}}},
      {"named, its entry not known yet",
       {"ada-laptop", std::nullopt, sample_id()},
       {{"Name", "ada-laptop", false}, {"Device ID", id, true}}},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    EXPECT_EQ(this_device_rows(each.view), each.want);
  }
}

// `page` captures `this` and reads `view` when it is called, so a test sets `view` first and then
// draws. `asked` is overwritten by each drawn frame.
struct CardOnThePage : ::testing::Test {
  testing::HeadlessUi ui{{900, 900}};
  Prefs prefs;
  SettingsAsked asked;
  std::optional<ThisDeviceView> view;
  std::function<void()> page = [this] {
    asked = draw_settings(SettingsView{prefs, false, false, view});
  };

  // Moves the pointer along the row of `label` from the right until the copy button's hover
  // text shows, and gives that place.
  std::optional<ImVec2> copy_button_of(const std::string& label) {
    ui.frame(page);
    const std::optional<testing::DrawnText> text = ui.find_text(label);
    if (!text) {
      return std::nullopt;
    }
    const float y = (text->min.y + text->max.y) / 2;
    // The walk starts near the right edge of the 900 wide window and stops at the label's own
    // text, in steps of 6, so a button narrower than that could be stepped over.
    for (float x = 890; x > text->max.x; x -= 6) {
      ui.move_mouse({x, y});
      // The hover text is looked for after the second frame at a place, so one that appears a
      // frame after the pointer arrives is still found.
      ui.frame(page);
      ui.frame(page);
      if (ui.find_text("Copy " + label)) {
        return ImVec2(x, y);
      }
    }
    return std::nullopt;
  }
};

TEST_F(CardOnThePage, OutsideANetworkItSaysSoAndCopiesTheDeviceId) {
  view = ThisDeviceView{std::nullopt, std::nullopt, sample_id()};
  ui.frame(page);
  for (const char* shown : {"This device", "Name", "Not in a network", "Device ID"}) {
    SCOPED_TRACE(shown);
    EXPECT_TRUE(ui.find_text(shown));
  }
  EXPECT_FALSE(ui.find_text("Role"));
  EXPECT_FALSE(ui.find_text("Belongs to"));

  const std::optional<ImVec2> button = copy_button_of("Device ID");
  ASSERT_TRUE(button);
  SettingsAsked seen;
  // Press and release need a frame each, as ImGui sees a click from the change between frames.
  ui.press_mouse(true);
  ui.frame(page);
  ui.press_mouse(false);
  ui.frame(page);
  // The wish to copy lives in one frame's answer. It is taken from the frame of the release, or
  // from the one after it, before another frame replaces it.
  seen = asked;
  if (!seen.copied) {
    ui.frame(page);
    seen = asked;
  }
  // `copied` carries the row's label and the clipboard carries the value. The toast is made from
  // the label: "Device ID" becomes "Device ID copied".
  ASSERT_EQ(seen.copied, std::optional<std::string>("Device ID"));
  EXPECT_EQ(std::string(ImGui::GetClipboardText()), sample_id().to_string());

  PreferencesStore store;
  Toasts toasts;
  AppCommands commands;
  apply_settings_asked(store, seen, toasts, commands);
  ASSERT_EQ(toasts.shown().size(), 1u);
  EXPECT_EQ(toasts.shown()[0].text, "Device ID copied");
  EXPECT_EQ(toasts.shown()[0].colour, kit::GREEN);
}

TEST_F(CardOnThePage, TheRoleShowsWheneverTheOwnEntryIsKnownEvenWithoutAnOwner) {
  struct Case {
    const char* name;
    proto::Device own;
    const char* role;
    bool belongs;
  };
  const Case cases[] = {
      {"an admin's device", own_entry(proto::MemberRole::Admin, "ada@example.org"), "Admin", true},
      {"no owner", own_entry(proto::MemberRole::Member, std::nullopt), "Member", false},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    view = ThisDeviceView{"ada-laptop", each.own, sample_id()};
    ui.frame(page);
    EXPECT_TRUE(ui.find_text("Role"));
    EXPECT_TRUE(ui.find_text(each.role));
    EXPECT_FALSE(ui.find_text("Not in a network"));
    EXPECT_TRUE(ui.find_text("ada-laptop"));
    // The owner's row and the owner's name come and go together, while the role needs just the
    // entry.
    EXPECT_EQ(ui.find_text("Belongs to").has_value(), each.belongs);
    EXPECT_EQ(ui.find_text("ada@example.org").has_value(), each.belongs);
  }
}

} // namespace
} // namespace quorvel::desktop::this_device_card_test
