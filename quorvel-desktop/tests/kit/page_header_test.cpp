/*
 * Lays out page headers at several widths and checks where the title, help button, subtitle and
 * actions end up, then clicks the actions that reset forms. The header has to know how wide its
 * actions are before it can place them, so the first frame learns that width and later frames
 * reuse it. Many tests therefore compare a first frame, which may rerun or ask for a repaint, with
 * a steady one that does neither. Page objects are passed through std::ref, so the rectangles and
 * pass counts written while drawing land in the test's own object.
 */
#include "quorvel/desktop/kit/page_header.h"

#include "quorvel/desktop/kit/buttons.h"

#include "quorvel/desktop/testing/headless_ui.h"

#include <gtest/gtest.h>

#include <imgui_internal.h>

namespace quorvel::desktop::kit {
namespace {

using testing::HeadlessUi;

struct HeaderPage {
  float width = 800;
  bool with_actions = true;
  Response add;
  Response logs;
  float area_left = 0;
  int passes = 0;

  void operator()() {
    // Counts runs of the drawing code, not frames: a frame that is rerun adds two.
    ++passes;
    ImGui::BeginChild("area", ImVec2(width, 300));
    // Read before the header moves the cursor, so this is the left edge of the content; adding the
    // width gives the right edge the actions must reach.
    area_left = ImGui::GetCursorScreenPos().x;
    show_page_header("Machines", "3 machines, 2 online", [&] {
      if (with_actions) {
        add = add_filled_button(IconKind::Plus, "Add machine", PRIMARY_BUTTON);
        ImGui::SameLine();
        logs = add_filled_button(IconKind::File, "Show logs", SECONDARY_BUTTON);
      }
    });
    ImGui::EndChild();
  }
};

TEST(PageHeader, LearnsTheActionsWidthOnceAndRerunsThatFrameOnce) {
  HeadlessUi ui({1200, 600});
  HeaderPage page;
  auto first = ui.frame(std::ref(page));
  EXPECT_TRUE(first.rerun);
  EXPECT_EQ(page.passes, 2);
  // The rerun has already happened inside the frame, so no reason for another may be left over
  // from the second pass.
  EXPECT_FALSE(first.requests.rerun_reason);
  // In the pass that counts the actions end at the area's right edge, and the header
  // remembers their width.
  EXPECT_NEAR(page.logs.max.x, page.area_left + 800, 0.01);
  ImGui::SetCurrentContext(ui.context());
  EXPECT_NEAR(page.logs.max.x - page.add.min.x, 800 - (page.add.min.x - page.area_left), 0.01);

  page.passes = 0;
  auto steady = ui.frame(std::ref(page));
  EXPECT_FALSE(steady.rerun);
  EXPECT_EQ(page.passes, 1);
  // A remembered width that still fits must cause no further work, or an idle page would keep
  // drawing itself.
  EXPECT_FALSE(steady.requests.repaint_now);
  EXPECT_FALSE(steady.requests.repaint_at);
}

TEST(PageHeader, StacksTheActionsUnderTheTitleWhenTheTitleColumnWouldBeNarrowerThan360) {
  HeadlessUi ui({1200, 800});
  HeaderPage page;
  ui.frame(std::ref(page));
  const float beside_top = page.add.min.y;
  auto title = ui.find_text("Machines");
  ASSERT_TRUE(title);
  // The button starts above the title's lower edge, which shows that the two share a row.
  EXPECT_LT(beside_top, title->max.y);

  // W − A − 24 < 360: under the title, 6 below its block.
  page.width = 500;
  page.passes = 0;
  auto narrow = ui.frame(std::ref(page));
  // The width of the actions does not depend on the area, so the remembered one lets the header
  // stack them in a single pass. With W = 500 the title column is 476 − A, which falls below 360
  // once the actions are wider than 116.
  EXPECT_FALSE(narrow.rerun);
  EXPECT_EQ(page.passes, 1);
  auto subtitle = ui.find_text("3 machines, 2 online");
  ASSERT_TRUE(subtitle);
  EXPECT_GT(page.add.min.y, subtitle->max.y);
  EXPECT_NEAR(page.logs.max.x, page.area_left + 500, 0.01);

  // Wide again: beside the title on the same pass.
  page.width = 1100;
  ui.frame(std::ref(page));
  // The title rectangle is still the one measured in the first frame; only its height on the page
  // matters here, and that does not change with the width.
  EXPECT_LT(page.add.min.y, title->max.y);
}

TEST(PageHeader, APageWithoutActionsStoresZeroAndAsksForOneRepaintInsteadOfARerun) {
  HeadlessUi ui;
  HeaderPage page;
  page.with_actions = false;
  auto first = ui.frame(std::ref(page));
  EXPECT_FALSE(first.rerun);
  // Without actions nothing was placed wrongly, so the frame just drawn can stand and a repaint is
  // enough. The second frame finds the stored zero and asks for nothing.
  EXPECT_TRUE(first.requests.repaint_now);
  auto second = ui.frame(std::ref(page));
  EXPECT_FALSE(second.requests.repaint_now);
}

// A header whose title has the help button beside it, in an area of `width`.
struct TitledPage {
  float width = 800;
  std::string title = "Machines";
  std::string subtitle = "3 machines, 2 online";
  Response help;
  Response action;
  int passes = 0;

  void operator()() {
    ++passes;
    ImGui::BeginChild("area", ImVec2(width, 400));
    // The first callback draws the actions and the second draws what follows the title; swapping
    // them would swap the two rectangles that the tests compare.
    show_page_header(
        title, subtitle,
        [&] { action = add_filled_button(IconKind::Plus, "Add machine", PRIMARY_BUTTON); },
        [&] { help = add_icon_button(IconKind::Help, "Help"); });
    ImGui::EndChild();
  }
};

TEST(PageHeaderTitle, TheHelpButtonFollowsTheTitleOrWrapsUnderItWhenTheTitleFillsTheBlock) {
  struct Case {
    const char* title;
    float width;
    bool beside;
  };
  const Case cases[] = {
      {"Machines", 800, true},
      {"Machines", 420, true},
      {"Machines reachable from this computer and from every other device of the network", 800,
       false},
      {"Machines reachable from this computer right now", 420, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.title << " in " << c.width);
    // Each case gets a new UI, so no width is remembered from the case before and the first frame
    // has to rerun again.
    HeadlessUi ui({1200, 800});
    TitledPage page;
    page.title = c.title;
    page.width = c.width;
    const auto first = ui.frame(std::ref(page));
    EXPECT_TRUE(first.rerun);
    const auto title = ui.find_text(c.title);
    ASSERT_TRUE(title);
    // The actions never cover the button.
    EXPECT_TRUE(page.help.max.x <= page.action.min.x || page.help.max.y <= page.action.min.y);
    if (c.beside) {
      EXPECT_LT(page.help.min.y, title->max.y);
      EXPECT_GT(page.help.min.x, title->max.x);
    } else {
      EXPECT_GE(page.help.min.y, title->max.y);
      // Once wrapped, the button starts at the title's left edge, with one point allowed for
      // rounding.
      EXPECT_LT(page.help.min.x, title->min.x + 1);
    }
    // The subtitle comes under both.
    const auto subtitle = ui.find_text("3 machines, 2 online");
    ASSERT_TRUE(subtitle);
    EXPECT_GE(subtitle->min.y, page.help.max.y - 1);

    page.passes = 0;
    const auto steady = ui.frame(std::ref(page));
    EXPECT_FALSE(steady.rerun);
    EXPECT_FALSE(steady.requests.repaint_now);
  }
}

TEST(PageHeaderTitle, ALongSubtitleWrapsInsideTheBlockAndLeavesTheActionsWhereTheyAre) {
  HeadlessUi ui({1200, 800});
  TitledPage page;
  ui.frame(std::ref(page));
  // A copy, because the next frame overwrites page.action.
  const Response alone = page.action;
  page.subtitle = "Every machine of the network that this computer can reach, with the ones that "
                  "are offline now and the ones that were never seen, sorted by name";
  ui.frame(std::ref(page));
  EXPECT_NEAR(page.action.min.x, alone.min.x, 0.01);
  EXPECT_NEAR(page.action.min.y, alone.min.y, 0.01);
  float right = 0;
  int lines = 0;
  for (const auto& text : ui.texts()) {
    // A wrapped subtitle is drawn as several muted texts, so counting them counts its lines, and
    // the largest right edge belongs to the longest one.
    if (to_string(text.colour) == to_string(MUTED)) {
      right = std::max(right, text.max.x);
      ++lines;
    }
  }
  EXPECT_GE(lines, 2);
  EXPECT_LT(right, page.action.min.x - HEADER_ACTIONS_GAP + 1);
}

struct PortForm {
  std::string machine;
  std::string host;
  std::string port;
  std::string local;
};

TEST(HeaderActions, OpenAPortPutsAFreshEmptyFormInTheSlotEachTime) {
  HeadlessUi ui;
  std::optional<PortForm> new_port;
  auto page = [&] {
    show_page_header("Ports", "", [&] { show_ports_header_actions(new_port); });
  };
  ui.frame(page);
  const auto button = ui.find_text("Open a port");
  ASSERT_TRUE(button);
  const ImVec2 at(button->min.x + 2, button->min.y + 2);
  // The layout stays the same between frames, so this point hits the button again on the second
  // click.
  ui.click(at, page);
  ASSERT_TRUE(new_port);
  EXPECT_EQ(new_port->machine, "");
  // Filled in to show that the second click replaces an open form instead of keeping what was
  // typed.
  new_port->machine = "web-1";
  new_port->local = "8080";
  ui.click(at, page);
  ASSERT_TRUE(new_port);
  EXPECT_EQ(new_port->machine, "");
  EXPECT_EQ(new_port->local, "");
}

struct InviteForm {
  std::string email;
  std::optional<int> person;
  // Seven days: 7 × 86400 seconds.
  std::uint64_t lasts_seconds = 604800;
};

TEST(HeaderActions, InvitePersonStartsTheFormOverAndTheSearchComesWithTheSeventhPerson) {
  HeadlessUi ui({1200, 600});
  // All three fields differ from their defaults, so a field that the button failed to reset would
  // show up at the end.
  InviteForm invite{"half@typed", 3, 3600};
  std::vector<std::string> people(6, "someone");
  std::string search = "an";
  float width = 0;
  auto page = [&] {
    show_page_header("People", "Who is in the network",
                     [&] { show_people_header_actions(invite, people, search); });
    // Has to come after show_page_header, which stores the width under the page's title; before
    // the first header there is none to read.
    width = *remembered_actions_width("People");
  };
  ui.frame(page);
  EXPECT_FALSE(ui.find_text("Search name, email or device"));
  const float six = width;

  // The seventh person brings the field; the header takes the new width up one frame later.
  people.push_back("seventh");
  const auto grown = ui.frame(page);
  EXPECT_TRUE(grown.requests.repaint_now);
  // The row grows by the search field and the 8 points between it and its neighbour.
  EXPECT_NEAR(width - six, PEOPLE_SEARCH_WIDTH + 8, 1);
  EXPECT_FALSE(ui.frame(page).requests.repaint_now);
  EXPECT_EQ(search, "an");

  // The hint is drawn only while the field is empty, so the search text has to go before the hint
  // can be found.
  search.clear();
  ui.frame(page);
  EXPECT_TRUE(ui.find_text("Search name, email or device"));
  const auto button = ui.find_text("Invite person");
  ASSERT_TRUE(button);
  ui.click({button->min.x + 2, button->min.y + 2}, page);
  EXPECT_EQ(invite.email, "");
  EXPECT_FALSE(invite.person);
  EXPECT_EQ(invite.lasts_seconds, 604800u);
}

} // namespace
} // namespace quorvel::desktop::kit
