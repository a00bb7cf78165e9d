/*
 * Exercises the rows, name links and card headers of a machine list, and the prompt to add this
 * computer, in a headless UI. The fixture's MachineListPage has callbacks that record what they
 * are handed, so a click is judged by what arrives in `opened`, and the prompt by its command
 * queue and its dismissed flag. A draw lambda runs once per frame, and input set between frames is
 * seen by the next one. The link and the prompt are tried with both mouse and keyboard.
 */
#include "quorvel/desktop/page_parts/machine_list_rows.h"

#include "quorvel/desktop/testing/headless_ui.h"

#include <gtest/gtest.h>

namespace quorvel::desktop {
namespace {

// The row does not show these values as they stand: "linux" appears as "Linux", and the direct
// address without its port. The id is the same on each call and is what the tests expect
// open_details to receive.
proto::Device machine(std::string name, bool online) {
  proto::Device device;
  device.id = crypto::EndpointId(crypto::EndpointId::Array{7});
  device.name = std::move(name);
  device.online = online;
  device.info.os = "linux";
  device.addrs.direct = {"81.2.69.160:41641"};
  device.tags = {"prod"};
  device.access = "shell";
  return device;
}

ImVec2 middle(const testing::DrawnText& text) {
  return ImVec2((text.min.x + text.max.x) / 2, (text.min.y + text.max.y) / 2);
}

struct MachineListTest : ::testing::Test {
  // Declared before `page`, whose initialiser uses it; members are built in the order of their
  // declaration. The lookup returns empty places, so the tests do not depend on the computer they
  // run on.
  AppState state{.here =
                     HereCache({"elsewhere", "linux", "x86_64", ""}, [] { return HerePlaces{}; })};
  std::vector<crypto::EndpointId> opened;
  MachineListPage page{
      .state = state,
      .open_details = [this](const proto::Device&,
                             const crypto::EndpointId& id) { opened.push_back(id); },
      .actions = {},
      .card_details = {},
  };

  // Holds `key` over a frame, then lets go.
  void press(testing::HeadlessUi& ui, ImGuiKey_ key, const std::function<void()>& frame) {
    // Two frames follow the release, so a focus move or activation that takes effect a frame late
    // has been drawn when this returns.
    for (bool down : {true, false, false}) {
      ui.press_key(key, down);
      ui.frame(frame);
    }
  }
};

TEST_F(MachineListTest, TheNameLinkSaysWhetherTheMachineIsOnlineAndOpensItsDetails) {
  struct Case {
    bool online;
    std::string description;
    kit::Colour dot;
  };
  const Case cases[] = {
      {true, "db, online. Show its details", kit::GREEN},
      {false, "db, offline. Show its details", kit::MUTED},
  };
  testing::HeadlessUi ui;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    const proto::Device shown = machine("db", c.online);
    EXPECT_EQ(machine_link_description(shown), c.description);
    ui.frame([&] { draw_machine_row(shown, page); });
    EXPECT_TRUE(ui.bounds_of(c.dot));
    // Green is what tells the two states apart: it must be missing when the machine is offline,
    // not merely joined by MUTED.
    EXPECT_EQ(ui.bounds_of(kit::GREEN).has_value(), c.online);
    EXPECT_TRUE(ui.find_text(c.online ? "Online" : "Offline"));
    EXPECT_TRUE(ui.find_text("Linux"));
    EXPECT_TRUE(ui.find_text("81.2.69.160"));
    EXPECT_TRUE(ui.find_text("prod"));
  }

  const proto::Device shown = machine("db", true);
  const auto row = [&] {
    draw_machine_row(shown, page);
  };
  ui.frame(row);
  const auto name = ui.find_text("db");
  ASSERT_TRUE(name);
  ui.move_mouse(middle(*name));
  ui.frame(row);
  ui.frame(row);
  EXPECT_TRUE(ui.find_text("Click for its details: names, addresses and commands to copy."));
  // Hovering brings up the tooltip but must not open anything; only the click below adds the id.
  EXPECT_TRUE(opened.empty());
  ui.click(middle(*name), row);
  EXPECT_EQ(opened, std::vector<crypto::EndpointId>{shown.id});
}

TEST_F(MachineListTest, TheKeyboardFocusRingsTheNameLinkAndItsKeysOpenTheDetails) {
  testing::HeadlessUi ui;
  const proto::Device shown = machine("db", true);
  bool clicked = false;
  const auto link = [&] {
    draw_machine_name_link(shown, clicked);
  };
  ui.frame(link);
  EXPECT_FALSE(ui.bounds_of(kit::ACCENT));
  // Tab only moves the focus to the link. The ring appears, and `clicked` has to stay false.
  press(ui, ImGuiKey_Tab, link);
  EXPECT_FALSE(clicked);
  // The ring lies 2 outside the name.
  const auto ring = ui.bounds_of(kit::ACCENT);
  const auto name = ui.find_text("db");
  ASSERT_TRUE(ring && name);
  // More than 1 on each side tells a ring around the name from one drawn on its edge, and leaves
  // some room for rounding.
  EXPECT_LT(ring->min.x, name->min.x - 1);
  EXPECT_GT(ring->max.x, name->max.x + 1);
  // There is no new Tab between the two keys, so activating the link with Space has to leave the
  // focus on it for Enter.
  for (ImGuiKey_ key : {ImGuiKey_Space, ImGuiKey_Enter}) {
    SCOPED_TRACE(key);
    // Gathered over all three frames, because a key may act when pressed or when released and the
    // next draw may reset `clicked`. The fixture's `press` would leave only the last frame's value
    // to look at.
    bool seen = false;
    for (bool down : {true, false, false}) {
      ui.press_key(key, down);
      ui.frame(link);
      seen = seen || clicked;
    }
    EXPECT_TRUE(seen);
  }
}

TEST_F(MachineListTest, ANarrowListOrANameLikeAFormatStillDraws) {
  struct Case {
    const char* name;
    float display_width;
    std::string machine_name;
  };
  // The last name would make a printf-style call read arguments that do not exist, and its %n
  // would even write through one. It has to be drawn as plain text.
  const Case cases[] = {
      {"narrower than the actions' room", 180, "db"},
      {"no room at all", 20, "db"},
      {"a name that looks like a format", 900, "%s%n%d {}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::HeadlessUi ui(ImVec2(c.display_width, 200));
    const proto::Device shown = machine(c.machine_name, false);
    ui.frame([&] { draw_machine_row(shown, page); });
    ui.frame([&] { draw_machine_card_header(shown, c.display_width, page); });
    // At widths of 180 and 20 the name may be cut or not drawn at all, so there the check is only
    // that both draws get through the frame.
    if (c.display_width > 200) {
      EXPECT_TRUE(ui.find_text(c.machine_name));
    }
  }
}

TEST_F(MachineListTest, TheCardHeaderOpensTheDetailsAndGivesThePageItsDetailsAndActions) {
  testing::HeadlessUi ui;
  std::vector<std::string> drawn;
  page.card_details = [&](const proto::Device& each) {
    drawn.push_back("details " + each.name);
  };
  page.actions = [&](const proto::Device& each) {
    drawn.push_back("actions " + each.name);
  };
  const proto::Device shown = machine("db", false);
  const auto header = [&] {
    draw_machine_card_header(shown, 400, page);
  };
  ui.frame(header);
  // Compared after a single frame: each callback ran once, with the details before the actions.
  // Later frames would append the same two entries again.
  EXPECT_EQ(drawn, (std::vector<std::string>{"details db", "actions db"}));
  EXPECT_FALSE(ui.bounds_of(kit::GREEN));
  const auto name = ui.find_text("db");
  ASSERT_TRUE(name);
  // The card's name goes through the same open_details callback as the one in a row.
  ui.click(middle(*name), header);
  EXPECT_EQ(opened, std::vector<crypto::EndpointId>{shown.id});
}

TEST_F(MachineListTest, AddThisComputerQueuesItsCommandAndNotNowDismissesThePrompt) {
  testing::HeadlessUi ui;
  AppCommands commands;
  bool dismissed = false;
  const auto prompt = [&] {
    draw_add_this_computer_buttons(commands, dismissed);
  };
  ui.frame(prompt);
  const auto add = ui.find_text("Add this computer");
  const auto later = ui.find_text("Not now");
  ASSERT_TRUE(add && later);

  ui.click(middle(*add), prompt);
  // Exactly one command, however many frames the click took: the button queues it on the click and
  // not on each draw.
  EXPECT_EQ(commands, AppCommands{command::AddMachine{}});
  EXPECT_FALSE(dismissed);

  // Emptied first, so that an empty queue after the second click shows that "Not now" queues
  // nothing.
  commands.clear();
  ui.click(middle(*later), prompt);
  EXPECT_TRUE(commands.empty());
  EXPECT_TRUE(dismissed);

  // From the keyboard: Tab reaches "Add this computer" first, Enter presses it.
  testing::HeadlessUi keys;
  dismissed = false;
  keys.frame(prompt);
  press(keys, ImGuiKey_Tab, prompt);
  press(keys, ImGuiKey_Enter, prompt);
  EXPECT_EQ(commands, AppCommands{command::AddMachine{}});
  EXPECT_FALSE(dismissed);
}

} // namespace
} // namespace quorvel::desktop
