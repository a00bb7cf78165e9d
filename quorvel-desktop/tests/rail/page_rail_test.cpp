/*
 * Draws the page rail in a headless window and checks the texts, places, colours and answers to
 * clicks that come out of it, next to the plain functions that make badge texts and pick a page
 * for a role. A drawing test builds a SessionState, passes it on in a RailView with the current
 * page and the badges, and then asks the HeadlessUi where a text was drawn. The rail answers a
 * click through its return value, so tests that click collect that value from the frame callback.
 * The height of the window matters: at 900 points the rail has its full layout, at 500 the compact
 * one. The chosen help topic lives outside both session and window and has to be cleared by hand.
 */
#include "quorvel/desktop/rail/page_rail.h"

#include "quorvel/desktop/help/help_button.h"

#include "quorvel/desktop/testing/headless_ui.h"

#include <gtest/gtest.h>

#include <imgui.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::desktop::page_rail_test {
namespace {

// Without a role this_device stays empty, which is how a session looks whose role is not known
// yet. The phase is Connected in both cases, so two sessions made here differ only in the device
// and its role.
SessionState session_with(std::optional<proto::MemberRole> role) {
  SessionState session;
  session.phase.value = SessionPhase::Connected{};
  if (role) {
    proto::Device device;
    device.name = "laptop";
    device.kind = proto::DeviceKind::Client;
    device.role = *role;
    session.this_device = device;
  }
  return session;
}

// The rail in a window as tall as the display, so that it draws its full entries.
void draw_rail(testing::HeadlessUi& ui, const RailView& view) {
  ui.frame([&] { draw_page_rail(view); });
}

TEST(RailBadges, EachSourceGivesItsTextOrNone) {
  struct Case {
    const char* name;
    // Filled while the table is built: the badge functions have all run before the loop starts,
    // and the loop only compares strings.
    std::string got;
    std::string want;
  };
  // A zero or a false gives an empty string and not "0". The terminals' number is the sum of panes
  // over all tabs, so tabs with three and one panes give 4 and not 2. A console's wish outranks
  // its being open: with both flags true the text is "asks".
  const Case cases[] = {
      {"two waiting devices", machines_rail_badge(2), "2 new"},
      {"no waiting device", machines_rail_badge(0), ""},
      {"tabs of three and one panes", terminals_rail_badge(3 + 1), "4"},
      {"no pane", terminals_rail_badge(0), ""},
      {"a screen view open", screens_rail_badge(true), "1"},
      {"no screen view", screens_rail_badge(false), ""},
      {"a console without a wish", console_rail_badge(false, false), ""},
      {"an open console", console_rail_badge(false, true), "open"},
      {"a wish while the console is open", console_rail_badge(true, true), "asks"},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    EXPECT_EQ(each.got, each.want);
  }
}

TEST(PageRail, AnAdminsDeviceSeesEveryEntryInOrderWithItsBadge) {
  testing::HeadlessUi ui({800, 900});
  const SessionState session = session_with(proto::MemberRole::Admin);
  // The badges arrive as finished texts and are drawn as they stand, with the comma in "1,234".
  // Screens and Devices both carry "1", so finding that text would not tell which entry drew it;
  // the list of labels below does without it.
  draw_rail(ui, RailView{session, Page::Machines,
                         RailBadges{.machines = "2 new",
                                    .terminals = "4",
                                    .screens = "1",
                                    .files = "1,234",
                                    .ports = "3",
                                    .devices = "1",
                                    .console = ""}});
  for (const char* label :
       {"Machines", "2 new", "Terminals", "4", "Screens", "Files", "1,234", "Bring here", "Ports",
        "3", "Devices", "Administration", "People", "Access", "Activity", "Updates", "Console"}) {
    SCOPED_TRACE(label);
    EXPECT_TRUE(ui.find_text(label));
  }
  // Each entry stands below the one before it, its badge on its own line.
  const auto top = [&](const char* label) {
    return ui.find_text(label)->min.y;
  };
  // The y coordinate grows downwards, so a smaller top means that the first label stands above the
  // second.
  EXPECT_LT(top("Machines"), top("Terminals"));
  EXPECT_LT(top("Files"), top("Bring here"));
  EXPECT_LT(top("Bring here"), top("Ports"));
  EXPECT_LT(top("Devices"), top("Administration"));
  EXPECT_LT(top("Administration"), top("People"));
  EXPECT_LT(top("Updates"), top("Console"));
  // Network, Settings and Help stand at the foot of the rail, below every page, and under them
  // the status line and the version.
  EXPECT_LT(top("Console"), top("Network"));
  EXPECT_LT(top("Network"), top("Settings"));
  EXPECT_LT(top("Settings"), top("Help"));
  EXPECT_LT(top("Help"), top("Connected"));
  EXPECT_LT(top("Connected"), top("0.5.0-beta (build 314)"));
  // The lower edge of the version has to fall in the last 40 points of the window, above 860 and
  // at most 900. This ties the foot to the bottom of the window and not merely to the end of the
  // entries.
  EXPECT_GT(ui.find_text("0.5.0-beta (build 314)")->max.y, 900 - 40);
  EXPECT_LE(ui.find_text("0.5.0-beta (build 314)")->max.y, 900);
  // Tops less than 4 points apart count as one line, which leaves room for a badge that is not
  // aligned to the pixel with its label.
  EXPECT_NEAR(top("2 new"), top("Machines"), 4);
  EXPECT_NEAR(top("1,234"), top("Files"), 4);
}

TEST(PageRail, AMembersDeviceEndsAfterDevicesAndAnEntryWithoutABadgeShowsNone) {
  testing::HeadlessUi ui({800, 900});
  const SessionState session = session_with(proto::MemberRole::Member);
  draw_rail(ui, RailView{session, Page::Machines, RailBadges{}});
  EXPECT_TRUE(ui.find_text("Devices"));
  EXPECT_TRUE(ui.find_text("Bring here"));
  for (const char* absent :
       {"Administration", "People", "Access", "Activity", "Updates", "Console", "new", "1"}) {
    // The version line holds the digit 1 in "build 314", so expecting no "1" works only because
    // find_text compares whole drawn texts and not parts of them.
    SCOPED_TRACE(absent);
    EXPECT_FALSE(ui.find_text(absent));
  }
}

TEST(PageRail, TheCompactRailKeepsItsHeadingsCloserToTheEntries) {
  const SessionState session = session_with(proto::MemberRole::Admin);
  // Measures from the lower edge of "Files" to the upper edge of the heading after it, in a fresh
  // window for each height, so that no layout carries over from one measurement to the next.
  const auto gap_above_heading = [&](float height) {
    testing::HeadlessUi ui({800, height});
    draw_rail(ui, RailView{session, Page::Machines, RailBadges{}});
    const std::optional<testing::DrawnText> files = ui.find_text("Files");
    const std::optional<testing::DrawnText> heading = ui.find_text("Bring here");
    // An ASSERT macro returns without a value and cannot stand in a lambda that returns a float.
    // The check therefore only records the failure, and the 0 below keeps an empty optional from
    // being read.
    EXPECT_TRUE(files && heading);
    return files && heading ? heading->min.y - files->max.y : 0.0f;
  };
  const float full = gap_above_heading(900);
  const float compact = gap_above_heading(500);
  // The compact rail still names its groups, 10 points closer (4 in place of 14) and with
  // lower entries.
  EXPECT_GT(full, compact + 8);
  // The heading must still begin below the text of "Files"; zero or less would mean that they
  // touch or overlap.
  EXPECT_GT(compact, 0);
}

TEST(PageRail, ADeviceLeavesAnAdministrationPageOnlyOnceItsRoleIsKnown) {
  struct Case {
    const char* name;
    std::optional<proto::MemberRole> role;
    Page current;
    std::optional<Page> want;
  };
  // A value in the last column is the page to go to, and std::nullopt means stay. A member is sent
  // to Machines from the administration pages but may remain on Files and Settings. An unknown
  // role also means stay, otherwise an admin who restarts on People would be thrown off it before
  // the role arrives.
  const Case cases[] = {
      {"a member on People", proto::MemberRole::Member, Page::People, Page::Machines},
      {"a member on Console", proto::MemberRole::Member, Page::Console, Page::Machines},
      {"a member on Updates", proto::MemberRole::Member, Page::Updates, Page::Machines},
      {"a member on Files", proto::MemberRole::Member, Page::Files, std::nullopt},
      {"a member on Settings", proto::MemberRole::Member, Page::Settings, std::nullopt},
      {"an admin on People", proto::MemberRole::Admin, Page::People, std::nullopt},
      {"role not known yet after a restart", std::nullopt, Page::People, std::nullopt},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    EXPECT_EQ(page_for_role(session_with(each.role), each.current), each.want);
  }
}

TEST(PageRail, AClickOnAnEntryChoosesItsPage) {
  testing::HeadlessUi ui({800, 900});
  const SessionState session = session_with(proto::MemberRole::Admin);
  std::optional<Page> chosen;
  const auto page = [&] {
    // Only a frame that reports a page writes to chosen, so another frame of the same click that
    // reports none cannot erase the answer. The view says Machines in every frame, hence People
    // can only come from the click.
    if (const std::optional<Page> clicked =
            draw_page_rail(RailView{session, Page::Machines, RailBadges{}}).page) {
      chosen = clicked;
    }
  };
  ASSERT_TRUE(ui.click_text("People", page));
  EXPECT_EQ(chosen, Page::People);
}

// The app's own update shows as a button above the version line while it has a text; a click
// is reported, not a page.
TEST(RailFoot, TheUpdateButtonStandsAboveTheVersionWhileThereIsSomethingToDo) {
  const SessionState session = session_with(proto::MemberRole::Member);
  // Three states: no update, one to start, and one in progress. The rail gets a bare text and
  // shows it unchanged, so progress is just another wording on the same button.
  for (const std::optional<std::string>& text :
       {std::optional<std::string>(), std::optional<std::string>("Update Quorvel"),
        std::optional<std::string>("Downloading\u2026 42%")}) {
    SCOPED_TRACE(text.value_or("none"));
    testing::HeadlessUi ui({800, 900});
    std::vector<RailAsked> asked;
    const auto rail = [&] {
      // Keeps the answer of every frame, so that the test can count how often a click is reported
      // and not only whether it is.
      asked.push_back(draw_page_rail(RailView{session, Page::Machines, RailBadges{}, text}));
    };
    ui.frame(rail);
    // ImGui can lay out a frame with sizes measured in the one before, so the positions are read
    // after a second frame.
    ui.frame(rail);
    const std::optional<testing::DrawnText> version = ui.find_text("0.5.0-beta (build 314)");
    ASSERT_TRUE(version);
    if (!text) {
      EXPECT_FALSE(ui.find_text("Update Quorvel"));
      continue;
    }
    const std::optional<testing::DrawnText> button = ui.find_text(*text);
    ASSERT_TRUE(button);
    EXPECT_LT(button->max.y, version->min.y);
    EXPECT_LT(ui.find_text("Connected")->max.y, button->min.y);
    // Drops the answers of the two frames without a click; the counts below then cover the click
    // alone.
    asked.clear();
    ASSERT_TRUE(ui.click_text(*text, rail));
    // A click spans several frames, pressing and releasing, yet exactly one of them may report it.
    // Two reports would ask for the update twice.
    EXPECT_EQ(std::count(asked.begin(), asked.end(), RailAsked{std::nullopt, true}), 1);
    // The predicate returns the optional itself, which counts as true when it holds a page,
    // whichever page that is.
    EXPECT_EQ(std::count_if(asked.begin(), asked.end(), [](const RailAsked& a) { return a.page; }),
              0);
  }
}

TEST(RailFoot, TheStatusLineNamesTheNetworkOverItsPhaseAndHelpIsNeverChosen) {
  struct Case {
    const char* what;
    SessionPhase phase;
    std::optional<std::string> network;
    const char* name;
    const char* label;
    kit::Colour dot;
  };
  // Without a network the line falls back to the name "Quorvel", while a device that is
  // reconnecting or removed keeps showing "acme". The reason "timed out" is part of the phase but
  // not of the expected label. Only the dot's colour sets the states apart at a glance, since the
  // label is grey in each of them.
  const Case cases[] = {
      {"connected", {SessionPhase::Connected{}}, "acme", "acme", "Connected", kit::GREEN},
      {"in no network",
       {SessionPhase::NotInNetwork{}},
       std::nullopt,
       "Quorvel",
       "No network",
       kit::MUTED},
      {"reconnecting",
       {SessionPhase::Reconnecting{"timed out"}},
       "acme",
       "acme",
       "Reconnecting\u2026",
       kit::AMBER},
      {"removed", {SessionPhase::MembershipEnded{}}, "acme", "acme", "Removed", kit::RED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::HeadlessUi ui({800, 900});
    SessionState session;
    session.phase = c.phase;
    session.network_name = c.network;
    const auto rail = [&] {
      draw_page_rail(RailView{session, Page::Settings, RailBadges{}});
    };
    ui.frame(rail);
    // The product's name is the mark's at the top too; the status line's is the last one.
    const std::vector<testing::DrawnText> names = ui.find_texts(c.name);
    ASSERT_FALSE(names.empty());
    const std::optional<testing::DrawnText> label = ui.find_text(c.label);
    ASSERT_TRUE(label);
    EXPECT_EQ(label->colour, kit::MUTED);
    // The name stands directly over the label: their boxes may overlap by less than a point, and
    // the left edges may differ by at most one.
    EXPECT_LT(names.back().max.y, label->min.y + 1);
    EXPECT_NEAR(names.back().min.x, label->min.x, 1);
    // The dot is a shape without text, so it is looked up by its colour.
    EXPECT_TRUE(ui.bounds_of(c.dot)) << "the dot";
    EXPECT_EQ(ui.find_text("Help")->colour, kit::TEXT);
    ASSERT_TRUE(ui.click_text("Help", rail));
    // Help opens a topic instead of a page, and a click on the entry chooses the default topic.
    EXPECT_EQ(chosen_help_topic(), std::optional<HelpTopic>(HelpTopic{}));
    EXPECT_EQ(ui.find_text("Help")->colour, kit::TEXT) << "never shown as chosen";
    // The topic is kept outside ui and session and would outlive this case. Left in place, it
    // would let the check of the next case pass even if its click did nothing.
    forget_chosen_help_topic();
  }
}

} // namespace
} // namespace quorvel::desktop::page_rail_test
