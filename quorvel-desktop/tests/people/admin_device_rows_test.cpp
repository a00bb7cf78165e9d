/*
 * Checks which of a network's devices are listed as admins' apps, how their lines read, and how
 * they are drawn. The first test compares the lines as strings; the other two draw the rows in a
 * headless window and look at the cursor, the texts and their colours. Small builders make the
 * devices, so a case shows at a glance the kind, role and status that let a device in or keep it
 * out.
 */
#include "quorvel/desktop/people/admin_device_rows.h"

#include "quorvel/desktop/kit/palette.h"
#include "quorvel/desktop/testing/headless_ui.h"

#include <gtest/gtest.h>

#include <imgui.h>

#include <string>
#include <vector>

namespace quorvel::desktop::admin_device_rows_test {
namespace {

// The first byte alone carries n and the rest stay zero, so two ids are equal exactly when their n
// is equal.
crypto::EndpointId id_of(std::uint8_t n) {
  crypto::EndpointId::Array bytes{};
  bytes[0] = n;
  return crypto::EndpointId(bytes);
}

proto::Device entry(std::string name, std::uint8_t id, proto::DeviceKind kind,
                    proto::MemberRole role, proto::DeviceStatus status) {
  proto::Device device;
  device.id = id_of(id);
  device.name = std::move(name);
  device.kind = kind;
  device.role = role;
  device.status = status;
  return device;
}

constexpr auto CLIENT = proto::DeviceKind::Client;
constexpr auto AGENT = proto::DeviceKind::Agent;
constexpr auto ADMIN = proto::MemberRole::Admin;
constexpr auto MEMBER = proto::MemberRole::Member;
constexpr auto ACTIVE = proto::DeviceStatus::Active;

TEST(AdminDeviceRows, OnlyActiveAdminsAppsAreListedInOrderWithTheirNumbers) {
  const std::vector<proto::Device> devices = {
      entry("ada-laptop", 1, CLIENT, ADMIN, ACTIVE),
      entry("build-box", 2, AGENT, ADMIN, ACTIVE),
      entry("bob-laptop", 3, CLIENT, MEMBER, ACTIVE),
      entry("ada-phone", 4, CLIENT, ADMIN, proto::DeviceStatus::Pending),
      entry("old-laptop", 5, CLIENT, ADMIN, proto::DeviceStatus::Expired),
      entry("ada-laptop", 6, CLIENT, ADMIN, ACTIVE),
      entry("grace-desk", 7, CLIENT, ADMIN, ACTIVE),
  };
  // Numbers are found by id, not by name: the two "ada-laptop" apps differ in that id 1 has number
  // 3 and id 6 has none, so the second line has no suffix. Id 2 has a number too, but as an agent
  // it stays out.
  const DeviceNumbers numbers = {{id_of(1), 3}, {id_of(2), 9}, {id_of(7), 12}};
  EXPECT_EQ(
      admin_device_lines(devices, numbers),
      (std::vector<std::string>{"ada-laptop \u00b7 #3", "ada-laptop", "grace-desk \u00b7 #12"}));
}

TEST(AdminDeviceRows, NothingIsDrawnWhenNoDeviceIsListed) {
  struct Case {
    const char* name;
    std::vector<proto::Device> devices;
  };
  const Case cases[] = {
      {"empty list", {}},
      {"machines and members only",
       {entry("build-box", 2, AGENT, ADMIN, ACTIVE), entry("bob", 3, CLIENT, MEMBER, ACTIVE)}},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    testing::HeadlessUi ui;
    float before = 0;
    float after = 0;
    // The cursor is read inside the frame on both sides of the call. Equal values show that an
    // empty list leaves no spacing either, which the absence of texts alone would not tell.
    ui.frame([&] {
      before = ImGui::GetCursorPosY();
      show_admin_device_rows(each.devices, {});
      after = ImGui::GetCursorPosY();
    });
    EXPECT_TRUE(ui.texts().empty());
    EXPECT_EQ(before, after);
  }
}

TEST(AdminDeviceRows, ALongNameWrapsInTheAccentColourInsteadOfBeingCut) {
  testing::HeadlessUi ui({800, 600});
  const std::string name = "a-device-name laptop of the accounting team on the second floor by the "
                           "window";
  const std::vector<proto::Device> devices = {entry(name, 1, CLIENT, ADMIN, ACTIVE),
                                              entry("second", 2, CLIENT, ADMIN, ACTIVE)};
  ui.frame([&] {
    // The child is 200 wide in a window of 800, so a name that ignored its container would run far
    // past the 212 checked below.
    ImGui::BeginChild("dialog", ImVec2(200, 300));
    show_admin_device_rows(devices, {});
    ImGui::EndChild();
  });
  std::string joined;
  int lines = 0;
  float lowest = 0;
  // A wrapped name comes back as several drawn texts, which are joined again with spaces. The
  // second device is compared with the lowest edge seen so far, so this relies on the texts coming
  // in drawing order.
  for (const testing::DrawnText& text : ui.texts()) {
    if (text.text == "second") {
      EXPECT_GT(text.min.y, lowest);
      EXPECT_EQ(text.colour, kit::ACCENT);
      continue;
    }
    EXPECT_EQ(text.colour, kit::ACCENT);
    EXPECT_LE(text.max.x, 212.0f);
    joined += (joined.empty() ? "" : " ") + text.text;
    lowest = std::max(lowest, text.max.y);
    ++lines;
  }
  EXPECT_GT(lines, 1);
  // No ellipsis, and the name's last word still present: together they show that the name was
  // wrapped to its end.
  EXPECT_EQ(joined.find("\u2026"), std::string::npos);
  EXPECT_NE(joined.find("window"), std::string::npos);
}

} // namespace
} // namespace quorvel::desktop::admin_device_rows_test
