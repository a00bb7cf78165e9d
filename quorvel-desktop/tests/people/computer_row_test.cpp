/*
 * Checks how a person's devices are read as one computer: its status, its description, the widths
 * of its row, and the row, popup and parts as drawn. The text and width tests call the functions
 * directly with tables of cases. The drawing tests run the row in a headless window, click it
 * where needed, and record what its callback is told. A fixed clock is passed in throughout, so
 * the "ago" texts do not depend on when the tests run.
 */
#include "quorvel/desktop/people/computer_row.h"

#include "quorvel/desktop/kit/palette.h"
#include "quorvel/desktop/testing/headless_ui.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quorvel::desktop::computer_row_test {
namespace {

using testing::HeadlessUi;

constexpr std::uint64_t NOW_MS = 1'800'000'000'000;
constexpr std::uint64_t HOUR_MS = 3'600'000;

// The hostname is copied into the name before it is moved into the info; the other order would
// leave the name with a moved-from string. The kind is Client for all parts, so the cases tell
// app, network service and command line apart by the "-network" and "-cli" endings alone. Devices
// share id 1 unless a case gives another.
proto::Device client(std::string hostname, bool online, std::optional<std::uint64_t> last_seen_ms,
                     std::uint8_t id = 1, std::string os = "linux") {
  proto::Device device;
  device.id = proto::EndpointId(proto::EndpointId::Array{id});
  device.name = hostname;
  device.kind = proto::DeviceKind::Client;
  device.info.hostname = std::move(hostname);
  device.info.os = std::move(os);
  device.online = online;
  device.last_seen_ms = last_seen_ms;
  return device;
}

// The pointers lead into the caller's vector, which must outlive them and must not grow or be
// reassigned while they are in use.
std::vector<const proto::Device*> pointers(const std::vector<proto::Device>& devices) {
  std::vector<const proto::Device*> out;
  for (const proto::Device& device : devices) {
    out.push_back(&device);
  }
  return out;
}

TEST(ComputerRow, StatusAndDescriptionComeFromTheDevicesOtherThanTheCommandLine) {
  struct Case {
    const char* name;
    std::vector<proto::Device> devices;
    ComputerStatus status;
    std::string description;
  };
  // The command line has no say in the status while another part exists: with the app seen 2 hours
  // ago and the command line online, the answer is "Last seen 2 h ago", not "Online". Among the
  // other parts the latest time counts, so 5 hours and 1 hour give "Last seen 1 h ago". The
  // description names all parts, whatever their state.
  const Case cases[] = {
      {"an online app beside an offline command line is online",
       {client("ada", true, std::nullopt), client("ada-cli", false, NOW_MS - HOUR_MS)},
       {"Online", kit::GREEN},
       "Linux \u00b7 App and command line"},
      {"an online command line alone does not make it online: the app's last seen counts",
       {client("ada", false, NOW_MS - 2 * HOUR_MS), client("ada-cli", true, std::nullopt)},
       {"Last seen 2 h ago", DIMMED_STATUS},
       "Linux \u00b7 App and command line"},
      {"the device seen last wins",
       {client("ada", false, NOW_MS - 5 * HOUR_MS), client("ada-network", false, NOW_MS - HOUR_MS),
        client("ada-cli", false, std::nullopt)},
       {"Last seen 1 h ago", DIMMED_STATUS},
       "Linux \u00b7 App, private network and command line"},
      {"on equal times the later device wins",
       {client("ada", false, NOW_MS - HOUR_MS), client("ada-network", false, std::nullopt, 2)},
       {"Last seen 1 h ago", DIMMED_STATUS},
       "Linux \u00b7 App and private network"},
      {"a network service never seen",
       {client("ada-network", false, std::nullopt)},
       {"Not seen online yet", DIMMED_STATUS},
       "Linux \u00b7 Private network"},
      {"the command line alone",
       {client("ada-cli", true, std::nullopt)},
       {"Only while a command runs", DIMMED_STATUS},
       "Linux \u00b7 Command line"},
      {"a system word the app does not know stays as it is",
       {client("ada", true, std::nullopt, 1, "Haiku")},
       {"Online", kit::GREEN},
       "Haiku \u00b7 App"},
      {"Windows",
       {client("ada", true, std::nullopt, 1, "windows")},
       {"Online", kit::GREEN},
       "Windows \u00b7 App"},
      {"macOS",
       {client("ada", true, std::nullopt, 1, "macos")},
       {"Online", kit::GREEN},
       "macOS \u00b7 App"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<const proto::Device*> devices = pointers(c.devices);
    EXPECT_EQ(computer_status(devices, NOW_MS), c.status);
    EXPECT_EQ(computer_description(devices), c.description);
  }
  EXPECT_EQ(DIMMED_STATUS, (kit::Colour{106, 113, 125, 179}));
  // The row reads as its three texts.
  const std::vector<proto::Device> alone = {client("ada-cli", true, std::nullopt)};
  EXPECT_EQ(computer_row_label("ada", pointers(alone), NOW_MS),
            "ada, Linux \u00b7 Command line, Only while a command runs");
}

TEST(ComputerRow, TheNamesColumnGrowsWithTheRowUpTo260AndNeverBelowNothing) {
  struct Case {
    float width;
    float status;
    ComputerRowColumns want;
  };
  // The row keeps 58 for itself besides the status: 558 - 100 - 58 leaves a room of 400, and 2000
  // - 100 - 58 leaves 1842. The name takes two fifths of the room, 160 of 400, but 1842 would give
  // 736.8 and is held at 260. For 100 and 80 the sum is -38, so both widths stop at zero.
  const Case cases[] = {
      {558, 100, {400, 160}},
      {2000, 100, {1842, 260}},
      {100, 80, {0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.width);
    const ComputerRowColumns got = computer_row_columns(c.width, c.status);
    EXPECT_FLOAT_EQ(got.room, c.want.room);
    EXPECT_FLOAT_EQ(got.name_column, c.want.name_column);
  }
}

TEST(ComputerRow, AClickOpensThePopupToldWhetherItIsThisComputer) {
  HeadlessUi ui(ImVec2(700, 400));
  const std::vector<proto::Device> devices = {client("ada", true, std::nullopt, 1),
                                              client("ada-cli", false, std::nullopt, 2)};
  const std::vector<const proto::Device*> computer = pointers(devices);
  // A separate object equal to the second device, so the row cannot recognise this computer by
  // comparing addresses. Any part that matches is enough: here it is the command line, not the
  // app.
  const proto::Device own = client("ada-cli", false, std::nullopt, 2);
  // Being optional, this tells a popup body that never ran from one that ran and was told false.
  std::optional<bool> told;
  const auto page = [&] {
    show_computer_row(
        "ada", computer, &own,
        [&](bool here) {
          told = here;
          ImGui::TextUnformatted("popup body");
        },
        NOW_MS);
  };
  ui.frame(page);
  const auto name = ui.find_text("ada");
  const auto description = ui.find_text("Linux \u00b7 App and command line");
  const auto status = ui.find_text("Online");
  ASSERT_TRUE(name);
  ASSERT_TRUE(description);
  ASSERT_TRUE(status);
  EXPECT_EQ(kit::to_string(name->colour), kit::to_string(kit::TEXT));
  EXPECT_EQ(kit::to_string(description->colour), kit::to_string(kit::MUTED));
  EXPECT_EQ(kit::to_string(status->colour), kit::to_string(kit::GREEN));
  EXPECT_LT(name->max.x, description->min.x);
  EXPECT_LT(description->max.x, status->min.x);
  // The body must not be called while the popup is closed.
  EXPECT_FALSE(told);
  EXPECT_FALSE(ui.find_text("popup body"));

  ASSERT_TRUE(ui.click_text("ada", page));
  ui.frame(page);
  ASSERT_TRUE(told);
  EXPECT_TRUE(*told);
  const auto body = ui.find_text("popup body");
  ASSERT_TRUE(body);
  EXPECT_GE(body->min.y, name->max.y);

  // Another computer of the person is not this one.
  const proto::Device elsewhere = client("bob", false, std::nullopt, 9);
  // The popup is still open from the click above, so its body runs again without a new one. The
  // reset clears the earlier true, so a body that did not run would fail the next assertion.
  told.reset();
  ui.frame([&] {
    show_computer_row("ada", computer, &elsewhere, [&](bool here) { told = here; }, NOW_MS);
  });
  ASSERT_TRUE(told);
  EXPECT_FALSE(*told);
}

TEST(ComputerRow, ACommandLineAloneShowsTheTerminalIconInsteadOfADot) {
  HeadlessUi ui(ImVec2(700, 200));
  // The row's left edge is known only while a frame is being drawn, so it is taken there and kept
  // for the distances checked afterwards.
  ImVec2 left;
  const auto row = [&](const std::vector<proto::Device>& devices) {
    ui.frame([&] {
      left = ImGui::GetCursorScreenPos();
      show_computer_row("ada", pointers(devices), nullptr, [](bool) {}, NOW_MS);
    });
  };
  // The icon stands where the dot would, in MUTED; otherwise only the description is MUTED.
  row({client("ada-cli", true, std::nullopt)});
  EXPECT_TRUE(ui.find_text("Only while a command runs"));
  // The left edge of the MUTED area tells the two cases apart: with the icon it lies less than 14
  // from the row's left, and without it the first MUTED thing is the description, more than 28 in.
  auto muted = ui.bounds_of(kit::MUTED);
  ASSERT_TRUE(muted);
  EXPECT_LT(muted->min.x, left.x + 14);

  row({client("ada", false, NOW_MS - HOUR_MS)});
  EXPECT_TRUE(ui.find_text("Last seen 1 h ago"));
  muted = ui.bounds_of(kit::MUTED);
  ASSERT_TRUE(muted);
  EXPECT_GT(muted->min.x, left.x + 28);
  // The status text at the far end has this colour as well, but it cannot pull the left edge this
  // close to the row's start; the dot must be there.
  const auto dimmed = ui.bounds_of(DIMMED_STATUS);
  ASSERT_TRUE(dimmed);
  EXPECT_LT(dimmed->min.x, left.x + 14);
}

TEST(ComputerRow, ThePartsAreToldWhichIsThisDeviceAndTheSeparatorIsOneHigh) {
  HeadlessUi ui(ImVec2(400, 200));
  const std::vector<proto::Device> devices = {client("ada", true, std::nullopt, 1),
                                              client("ada-cli", false, std::nullopt, 2)};
  const proto::Device own = client("ada-cli", false, std::nullopt, 2);
  // Comparing the whole list checks the order of the parts and that none is told twice, besides
  // the flag. Id 2 matches the own device, so the second entry alone is true.
  std::vector<std::pair<std::string, bool>> seen;
  ui.frame([&] {
    show_computer_parts(pointers(devices), &own, [&](const proto::Device& device, bool here) {
      seen.emplace_back(device.name, here);
    });
    show_separator_line();
  });
  const std::vector<std::pair<std::string, bool>> want = {{"ada", false}, {"ada-cli", true}};
  EXPECT_EQ(seen, want);
  const auto line = ui.bounds_of(kit::BORDER);
  ASSERT_TRUE(line);
  // The bounds are floats, so the height of one gets a small tolerance.
  EXPECT_NEAR(line->max.y - line->min.y, 1, 0.01);
}

} // namespace
} // namespace quorvel::desktop::computer_row_test
