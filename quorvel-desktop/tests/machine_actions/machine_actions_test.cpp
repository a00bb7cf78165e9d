/*
 * Checks which actions a machine offers, the reason shown for each one it refuses, and how the
 * access cell and the screen picker present the same facts. The first test calls
 * machine_action_states directly with a table of cases. The others draw into a headless UI or
 * build picker rows from an AppState. A click does not act by itself: it puts a command into
 * `state.commands`, which is what the test looks at.
 */
#include "quorvel/desktop/machine_actions/machine_actions.h"

#include "quorvel/desktop/testing/headless_ui.h"

#include "quorvel/base/testing/temp_folder.h"

#include <gtest/gtest.h>

namespace quorvel::desktop {
namespace {

using Reasons = std::array<std::optional<std::string_view>, 5>;

// No `access` means no permissions at all, otherwise it is a list separated by commas. The id and
// the name are the same for all machines made here, so a test that needs to tell several apart
// renames them.
proto::Device machine(std::optional<std::string> access, bool online, std::string os = "linux") {
  proto::Device device;
  device.id = crypto::EndpointId(crypto::EndpointId::Array{5});
  device.name = "db";
  device.access = std::move(access);
  device.online = online;
  device.info.os = std::move(os);
  device.info.hostname = "db";
  return device;
}

// Keeps only the reasons, so that one comparison covers a whole case. The order is shell, screen,
// files, ports, logs, and an empty reason means that the action is possible.
Reasons reasons(const std::array<ActionState, 5>& states) {
  Reasons out;
  for (std::size_t i = 0; i < states.size(); ++i) {
    out[i] = states[i].reason;
  }
  return out;
}

TEST(MachineActions, EachActionIsPossibleOrSaysWhyNot) {
  const std::string all = "exec, shell, read, write, screen, device, usb";
  // `here` refuses the screen, as a computer does not view itself. `ports_always` allows ports
  // without a grant.
  struct Case {
    const char* name;
    proto::Device device;
    bool here;
    bool port_grant;
    bool ports_always;
    Reasons reasons;
  };
  // A missing permission is named before being offline: with only "read" on an offline machine the
  // shell says NO_SHELLS, while files and logs, which "read" allows, say MACHINE_OFFLINE. Ports
  // depend on the grant alone, so they stay possible on the offline machine that has one.
  const Case cases[] = {
      {"everything, online",
       machine(all, true),
       false,
       false,
       false,
       {std::nullopt, std::nullopt, std::nullopt, NO_PORTS, std::nullopt}},
      {"everything, offline, a port grant",
       machine(all, false),
       false,
       true,
       false,
       {MACHINE_OFFLINE, MACHINE_OFFLINE, MACHINE_OFFLINE, std::nullopt, MACHINE_OFFLINE}},
      {"this computer",
       machine(all, true),
       true,
       false,
       true,
       {std::nullopt, THIS_COMPUTER, std::nullopt, std::nullopt, std::nullopt}},
      {"only ports",
       machine(std::nullopt, true),
       false,
       true,
       false,
       {NO_SHELLS, NO_SCREEN, NO_FILES, std::nullopt, NO_LOGS}},
      {"only read, offline",
       machine("read", false),
       false,
       false,
       false,
       {NO_SHELLS, NO_SCREEN, MACHINE_OFFLINE, NO_PORTS, MACHINE_OFFLINE}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(reasons(machine_action_states(c.device, c.here, c.port_grant, c.ports_always)),
              c.reasons);
  }
}

struct ActionsTest : ::testing::Test {
  base::testing::TempFolder folder;
  // This computer is called "elsewhere" and the machines have the hostname "db", so the actions
  // are drawn as for another computer.
  AppState state{.here =
                     HereCache({"elsewhere", "linux", "x86_64", ""}, [] { return HerePlaces{}; })};
  testing::HeadlessUi ui;
};

TEST_F(ActionsTest, ADisabledActionShowsItsReasonOnHoverAndAnEnabledOneQueuesItsCommand) {
  const proto::Device device = machine("shell", false);
  auto page = [&] {
    draw_machine_actions(state, device.id, device, false, ActionStyle::Plain);
  };
  ui.frame(page);
  const auto first = ui.vertices();
  // The first icon button (Terminal) sits at the row's start: hover it.
  ui.move_mouse(ImVec2(30, 20));
  ui.frame(page);
  ui.frame(page);
  EXPECT_TRUE(ui.find_text("This machine is offline"));
  // The click lands on the same spot that showed the reason, and a disabled action must queue
  // nothing.
  ui.click(ImVec2(30, 20), page);
  EXPECT_TRUE(state.commands.empty());

  const proto::Device online = machine("shell", true);
  auto online_page = [&] {
    draw_machine_actions(state, online.id, online, false, ActionStyle::Plain);
  };
  // The position and the access are as before and only the online flag differs, so that flag is
  // what enables the action.
  ui.click(ImVec2(30, 20), online_page);
  ASSERT_EQ(state.commands.size(), 1u);
  EXPECT_EQ(state.commands[0], AppCommand(command::OpenTerminal{"db", std::nullopt, online.id}));
}

TEST_F(ActionsTest, TheAccessCellSaysNoAccessOnlyWithoutPermissionsAndPortGrants) {
  proto::Device device = machine(std::nullopt, true);
  device.tags = {"prod", "eu"};
  ui.frame([&] { draw_machine_access(state, device, device.id); });
  EXPECT_TRUE(ui.find_text("prod"));
  EXPECT_TRUE(ui.find_text("eu"));
  EXPECT_TRUE(ui.find_text("no access"));

  // The device still has no permissions. The grant for its id alone removes the words "no access",
  // and the cell picks it up at the next drawing.
  state.session.allowed_ports =
      std::make_shared<const AllowedPorts>(AllowedPorts{{device.id, {{22, 22}}}});
  ui.frame([&] { draw_machine_access(state, device, device.id); });
  EXPECT_FALSE(ui.find_text("no access"));
}

TEST_F(ActionsTest, ThePickerRowsFilterByNameAndNameTheSystemAndTheReason) {
  std::vector<proto::Device> machines = {machine("screen", true, "macos"),
                                         machine("screen", false, "plan9"),
                                         machine(std::nullopt, true, "windows")};
  machines[0].name = "Mac-Mini";
  machines[1].name = "Lab";
  machines[2].name = "Game-PC";
  const auto rows = screen_pick_rows(state, "", machines);
  ASSERT_EQ(rows.size(), 3u);
  // A known system gets its usual spelling, while one that is not known, such as "plan9", is shown
  // as it was reported.
  EXPECT_EQ(rows[0].os_word, "macOS");
  EXPECT_EQ(rows[0].reason, std::nullopt);
  EXPECT_EQ(rows[1].os_word, "plan9");
  EXPECT_EQ(rows[1].reason, PICKER_OFFLINE);
  // This machine is online but lacks the screen permission, so the reason names the permission.
  // The one before has it and is only offline.
  EXPECT_EQ(rows[2].reason, NO_SCREEN);
  // "mini" finds "Mac-Mini", so the filter ignores case and matches inside the name as well as at
  // its start.
  const auto filtered = screen_pick_rows(state, "mini", machines);
  ASSERT_EQ(filtered.size(), 1u);
  EXPECT_EQ(filtered[0].name, "Mac-Mini");
}

} // namespace
} // namespace quorvel::desktop
