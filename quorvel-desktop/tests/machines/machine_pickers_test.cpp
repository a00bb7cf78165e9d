/*
 * Checks the choice of a machine whose screen to open: the order of the list, the rule for when it
 * has a search field, and the drawn picker. The helpers are tested alone first, then
 * show_screen_machine_picker is drawn with a search string owned by the test. The picker may
 * change that string, and it returns a selection in the frame in which a row is pressed.
 */
#include "quorvel/desktop/machines/machine_pickers.h"

#include "quorvel/desktop/testing/headless_ui.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quorvel::desktop::machine_pickers_test {
namespace {

using testing::HeadlessUi;

// The id is one byte followed by zeros, so tests can tell apart two machines that share a name.
proto::Device machine(std::string name, bool online, std::optional<std::string> access,
                      std::uint8_t id) {
  proto::Device device;
  device.id = crypto::EndpointId(crypto::EndpointId::Array{id});
  device.name = std::move(name);
  device.online = online;
  device.access = std::move(access);
  device.info.os = "linux";
  return device;
}

std::vector<std::string> names(const std::vector<proto::Device>& machines) {
  std::vector<std::string> out;
  for (const proto::Device& device : machines) {
    out.push_back(device.name);
  }
  return out;
}

TEST(MachinePickers, UsableMachinesComeFirstThenNamesInByteOrder) {
  const std::vector<proto::Device> machines = {
      machine("alpha", true, "screen", 1),    machine("aaa-offline", false, "screen", 2),
      machine("Beta", true, "screen", 3),     machine("aab-no-screen", true, "shell", 4),
      machine("aac-here", true, "screen", 5), machine("Beta", true, "screen", 6),
  };
  // The predicate marks machines that cannot be picked for a reason of the caller's. Those join
  // the offline ones and the ones without screen access after the usable machines. Byte order puts
  // capitals first, so Beta (B is 0x42) comes before alpha (a is 0x61).
  const std::vector<proto::Device> sorted = sort_screen_machines(
      machines, [](const proto::Device& device) { return device.name == "aac-here"; });
  const std::vector<std::string> want = {"Beta",        "Beta",          "alpha",
                                         "aaa-offline", "aab-no-screen", "aac-here"};
  EXPECT_EQ(names(sorted), want);
  // Equal names keep their order.
  EXPECT_EQ(sorted[0].id, machines[2].id);
  EXPECT_EQ(sorted[1].id, machines[5].id);
}

TEST(MachinePickers, OnlyAListOfMoreThanEightKeepsItsSearch) {
  std::string search = "db";
  EXPECT_TRUE(keep_picker_search(9, search));
  EXPECT_EQ(search, "db");
  // With eight machines the call does two things: it answers false and empties the string it was
  // given.
  EXPECT_FALSE(keep_picker_search(8, search));
  EXPECT_EQ(search, "");
  EXPECT_EQ(picker_query("   "), "");
  EXPECT_EQ(picker_query("  Web Server "), "web server");
}

struct ScreenPickerTest : ::testing::Test {
  AppState state{.here =
                     HereCache({"elsewhere", "linux", "x86_64", ""}, [] { return HerePlaces{}; })};
  HeadlessUi ui{ImVec2(900, 900)};
};

TEST_F(ScreenPickerTest, WithoutMachinesOnlyTheHeaderAndTheEmptyStateAreDrawn) {
  std::string search = "left over";
  bool action = false;
  // The callback runs while the empty state is drawn, without any press, so it is the place to
  // draw an action and not a click handler.
  ui.frame(
      [&] { EXPECT_FALSE(show_screen_machine_picker(state, search, {}, [&] { action = true; })); });
  EXPECT_TRUE(ui.find_text("Screens"));
  EXPECT_TRUE(ui.find_text("See a machine's desktop and use its mouse and keyboard."));
  EXPECT_TRUE(ui.find_text("No machines yet"));
  EXPECT_TRUE(ui.find_text("Machines you can reach appear here."));
  EXPECT_TRUE(action);
}

// The Screens page's plain row: the name, the system word and the state.
std::string row_text(int i) {
  return "machine-" + std::to_string(i) + "  \u00b7  Linux  \u00b7  online";
}

TEST_F(ScreenPickerTest, TheSearchShowsForNineMachinesAndIsEmptiedWhenSevenRemain) {
  std::vector<proto::Device> machines;
  for (std::uint8_t i = 0; i < 9; ++i) {
    // Ids start at 1, so no machine gets the all-zero id.
    machines.push_back(
        machine("machine-" + std::to_string(i), true, "screen", static_cast<std::uint8_t>(i + 1)));
  }
  std::string search;
  std::optional<ScreenSelection> picked;
  const auto page = [&] {
    // Overwritten by each drawing, so the selection has to be read right after the press; another
    // frame would replace it.
    picked = show_screen_machine_picker(state, search, machines, {});
  };
  ui.frame(page);
  EXPECT_TRUE(ui.find_text("Search"));
  // The blanks are ignored and 3 is found in machine-3 alone.
  search = " 3 ";
  ui.frame(page);
  EXPECT_TRUE(ui.find_text(row_text(3)));
  EXPECT_FALSE(ui.find_text(row_text(4)));
  ASSERT_TRUE(ui.click_text(row_text(3), page));
  ASSERT_TRUE(picked);
  EXPECT_EQ(picked->name, "machine-3");

  // Seven machines have no search field. One frame must both empty the text and show all rows, or
  // the old " 3 " would go on hiding six machines with no field left to clear it.
  machines.resize(7);
  ui.frame(page);
  EXPECT_EQ(search, "");
  EXPECT_FALSE(ui.find_text("Search"));
  for (std::size_t i = 0; i < 7; ++i) {
    EXPECT_TRUE(ui.find_text(row_text(static_cast<int>(i)))) << i;
  }
}

} // namespace
} // namespace quorvel::desktop::machine_pickers_test
