/*
 * Draws a pane's header and its notice in a headless ImGui window and checks them by what was
 * painted: texts with their place and colour, and vertices of a given colour. HeaderPane holds the
 * pane, the view, the status and the output count, which the tests change between frames; drawing
 * reads these and appends what the user asked for to a list of actions. Nothing carries those
 * actions out, so a click leaves the status and the layout as they were.
 */
#include "quorvel/desktop/pane/pane_header.h"
#include "quorvel/desktop/pane/pane_notice.h"

#include "quorvel/desktop/kit/palette.h"

#include "quorvel/desktop/testing/headless_ui.h"

#include <gtest/gtest.h>

#include <imgui.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::desktop {
namespace {

// One pane's header and notice as the output pane draws them.
struct HeaderPane {
  testing::HeadlessUi ui{ImVec2(800, 600)};
  std::shared_ptr<TerminalShared> shared = std::make_shared<TerminalShared>();
  TerminalPane pane{
      "alpha", std::nullopt, PaneTerminal(TerminalHandle{std::nullopt, shared, nullptr}),
      7,       {},           {}};
  // The area is given by its corners: the pane runs from 100 to 500 across and from 50 to 350
  // down, and its header takes the first 26 points, 50 to 76.
  PaneView view{PaneArea{100, 50, 500, 350}, CellMetrics{}, true, true, false, false, false};
  ShellStatus status = shell_status::Running{};
  // Decides the form of the notice: with 0 it is a card in the body, with more a banner at the
  // bottom.
  std::uint64_t output = 1;
  std::vector<PaneAction> actions;
  // Captures this, so a HeaderPane must stay where it was made.
  std::function<void()> page = [this] {
    show_pane_header(pane, view, status, actions);
    show_pane_notice(pane, view, status, output, actions);
  };

  HeaderPane() { ui.use_app_style(); }
  void draw() {
    // Two frames, because some things, tooltips among them, show only in the second.
    ui.frame(page);
    ui.frame(page);
  }
  // How many vertices of `colour` lie in the rect.
  std::size_t vertices_within(kit::Colour colour, ImVec2 min, ImVec2 max) {
    std::size_t count = 0;
    for (const ImDrawVert& vertex : ui.vertices_in(colour)) {
      // The comparison counts as 0 or 1. Vertices lying exactly on the rect's edge are included,
      // so neighbouring rects must not share one.
      count += vertex.pos.x >= min.x && vertex.pos.x <= max.x && vertex.pos.y >= min.y &&
               vertex.pos.y <= max.y;
    }
    return count;
  }
  // Reads the last drawn frame. A missing text fails the test but does not stop it; the point
  // returned is then (0, 0).
  ImVec2 centre_of(const std::string& text) {
    const auto drawn = ui.find_text(text);
    EXPECT_TRUE(drawn) << text;
    return drawn ? ImVec2((drawn->min.x + drawn->max.x) / 2, (drawn->min.y + drawn->max.y) / 2)
                 : ImVec2();
  }
};

TEST(PaneHeader, TheTitleSaysWhoseShellItIsAndHowThePaneStands) {
  struct Case {
    const char* name;
    std::optional<std::string> account;
    ShellStatus status;
    bool broadcast;
    bool zoomed;
    bool active;
    std::string title;
  };
  // The additions have a fixed order: account, then broadcast, then zoom. "(not receiving)" needs
  // both broadcast typing and a shell that is not running, so a running shell keeps its plain
  // name.
  const std::vector<Case> cases = {
      {"the machine's name", std::nullopt, shell_status::Running{}, false, false, true, "alpha"},
      {"with its account", "root", shell_status::Running{}, false, false, false, "alpha as root"},
      {"an ended shell while typing is broadcast", std::nullopt, shell_status::Ended{}, true, false,
       true, "alpha (not receiving)"},
      {"a running shell while typing is broadcast", std::nullopt, shell_status::Running{}, true,
       false, false, "alpha"},
      {"filling the tab", std::nullopt, shell_status::Running{}, false, true, false,
       "alpha (other panes hidden)"},
      {"all of it", "root", shell_status::Failed{"refused"}, true, true, true,
       "alpha as root (not receiving) (other panes hidden)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeaderPane pane;
    pane.pane.account = c.account;
    pane.status = c.status;
    pane.output = 0;
    pane.view.broadcast = c.broadcast;
    pane.view.zoomed = c.zoomed;
    pane.view.active = c.active;
    pane.draw();
    const auto title = pane.ui.find_text(c.title);
    ASSERT_TRUE(title);
    EXPECT_EQ(title->colour, c.active ? kit::TEXT : kit::MUTED);
    // 26 points from the pane's left edge at 100, which leaves room for the status dot before the
    // title.
    EXPECT_NEAR(title->min.x, 126, 1);
    // The title is centred below the 2-point bar at the header's top: (52 + 76) / 2 = 64.
    EXPECT_NEAR((title->min.y + title->max.y) / 2, 64, 2);
  }

  // A single pane has no header.
  HeaderPane single;
  single.view.show_header = false;
  single.draw();
  EXPECT_FALSE(single.ui.find_text("alpha"));
  // The header's fill is missing too, not just its text.
  EXPECT_FALSE(single.ui.bounds_of(kit::opaque(18, 21, 28)));
}

TEST(PaneHeader, ItsColoursFollowTheStatusBroadcastAndTheCurrentPane) {
  struct Case {
    ShellStatus status;
    kit::Colour dot;
  };
  // Six statuses share four colours: starting and reconnecting look alike, and so do failed and
  // gone.
  const std::vector<Case> cases = {
      {shell_status::Starting{}, kit::opaque(240, 191, 108)},
      {shell_status::Running{}, kit::opaque(123, 216, 143)},
      {shell_status::Reconnecting{2}, kit::opaque(240, 191, 108)},
      {shell_status::Ended{0}, kit::opaque(152, 161, 179)},
      {shell_status::Failed{"refused"}, kit::opaque(242, 125, 133)},
      {shell_status::Gone{"stopped"}, kit::opaque(242, 125, 133)},
  };
  for (const Case& c : cases) {
    HeaderPane pane;
    pane.status = c.status;
    pane.output = 0;
    pane.draw();
    // The rect is 7.2 points wide and high around (114, 64), so the dot has to be in its place
    // left of the title and not merely somewhere in the pane.
    EXPECT_GT(pane.vertices_within(c.dot, ImVec2(110.4f, 60.4f), ImVec2(117.6f, 67.6f)), 6u)
        << kit::to_string(c.dot);
  }

  HeaderPane plain;
  plain.draw();
  const auto fill = plain.ui.bounds_of(kit::opaque(18, 21, 28));
  ASSERT_TRUE(fill);
  EXPECT_FLOAT_EQ(fill->min.y, 50);
  EXPECT_FLOAT_EQ(fill->max.y, 76);
  const auto accent = plain.ui.bounds_of(kit::ACCENT);
  ASSERT_TRUE(accent);
  // The current pane's bar takes the top 2 points of the header, 50 to 52.
  EXPECT_FLOAT_EQ(accent->max.y, 52);
  // Without broadcast typing the tint is absent. The same colour is looked for below, so this also
  // shows that nothing else paints it.
  EXPECT_FALSE(plain.ui.bounds_of(kit::Colour{34, 27, 15, 36}));

  // Broadcast typing tints a running pane's header amber and turns the current bar amber.
  HeaderPane running;
  running.view.broadcast = true;
  running.draw();
  const auto tint = running.ui.bounds_of(kit::Colour{34, 27, 15, 36});
  ASSERT_TRUE(tint);
  // The tint runs across the pane's whole width and down to the header's lower edge.
  EXPECT_FLOAT_EQ(tint->min.x, 100);
  EXPECT_FLOAT_EQ(tint->max.x, 500);
  EXPECT_FLOAT_EQ(tint->max.y, 76);
  const auto bar = running.ui.bounds_of(kit::AMBER);
  ASSERT_TRUE(bar);
  EXPECT_FLOAT_EQ(bar->min.y, 50);
  EXPECT_FLOAT_EQ(bar->max.y, 52);
  HeaderPane ended;
  ended.view.broadcast = true;
  // Broadcast typing does not reach an ended shell, so its header stays untinted even though the
  // pane is the current one.
  ended.status = shell_status::Ended{};
  ended.output = 0;
  ended.draw();
  EXPECT_FALSE(ended.ui.bounds_of(kit::Colour{34, 27, 15, 36}));
}

TEST(PaneHeader, TheButtonsShowOnTheCurrentPaneOnAFillingOneAndUnderThePointer) {
  // The buttons' icons, right of the title's room.
  const ImVec2 buttons_min(450, 54);
  const ImVec2 buttons_max(496, 74);
  HeaderPane pane;
  pane.view.active = false;
  // Over the pane's body: being somewhere in the pane is not enough to bring up the buttons.
  pane.ui.move_mouse(ImVec2(300, 200));
  pane.draw();
  EXPECT_EQ(pane.vertices_within(kit::MUTED, buttons_min, buttons_max), 0u);
  // Anywhere on the header will do, also far from the buttons.
  pane.ui.move_mouse(ImVec2(300, 60));
  pane.draw();
  EXPECT_GT(pane.vertices_within(kit::MUTED, buttons_min, buttons_max), 0u);
  // The pointer leaves the header again, so that the buttons can only be due to the zoom, and
  // after that to the pane being current.
  pane.ui.move_mouse(ImVec2(300, 200));
  pane.view.zoomed = true;
  pane.draw();
  EXPECT_GT(pane.vertices_within(kit::MUTED, buttons_min, buttons_max), 0u);
  pane.view.zoomed = false;
  pane.view.active = true;
  pane.draw();
  EXPECT_GT(pane.vertices_within(kit::MUTED, buttons_min, buttons_max), 0u);
}

TEST(PaneHeader, ClicksAskForTheKeyboardTheWholeTabOrTheEndOfTheShell) {
  HeaderPane pane;
  // The middle of the right-hand button, (474 + 496) / 2 = 485.
  pane.ui.move_mouse(ImVec2(485, 64));
  pane.draw();
  // A tooltip's window is laid out unseen in its first frame.
  pane.draw();
  EXPECT_TRUE(pane.ui.find_text("Close and stop the shell"));
  // Hovered, the small button is filled across its 22 × 20 points and its icon turns bright.
  EXPECT_GT(pane.vertices_within(kit::BORDER, ImVec2(474, 54), ImVec2(496, 74)), 0u);
  // Stops just short of 474, the hovered button's left edge, whose vertices would otherwise be
  // counted for the other button.
  EXPECT_EQ(pane.vertices_within(kit::BORDER, ImVec2(450, 54), ImVec2(473.9f, 74)), 0u);
  EXPECT_GT(pane.vertices_within(kit::TEXT, ImVec2(478, 57), ImVec2(492, 71)), 0u);
  pane.ui.move_mouse(ImVec2(461, 64));
  pane.draw();
  EXPECT_TRUE(pane.ui.find_text("Fill the tab"));
  // The same button undoes the fill, so its tooltip changes with the pane's state.
  pane.view.zoomed = true;
  pane.draw();
  EXPECT_TRUE(pane.ui.find_text("Show all panes"));
  pane.view.zoomed = false;

  pane.ui.click(ImVec2(485, 64), pane.page);
  // The list holds this action alone: a click on a button does not also count as a click on the
  // header, which would have added Focus.
  EXPECT_EQ(pane.actions, std::vector<PaneAction>{PaneAction::CloseAndStop});
  pane.actions.clear();
  pane.ui.click(ImVec2(461, 64), pane.page);
  EXPECT_EQ(pane.actions, std::vector<PaneAction>{PaneAction::ToggleFill});
  pane.actions.clear();
  pane.draw();
  // On the header between title and buttons.
  pane.ui.click(ImVec2(250, 64), pane.page);
  EXPECT_EQ(pane.actions, std::vector<PaneAction>{PaneAction::Focus});
  pane.actions.clear();
  // A double click, a while after the last click: the first click asks for the keyboard, the
  // second for the whole tab.
  pane.ui.frame(pane.page, 1.0);
  pane.ui.click(ImVec2(250, 64), pane.page);
  pane.ui.click(ImVec2(250, 64), pane.page);
  EXPECT_EQ(pane.actions, (std::vector<PaneAction>{PaneAction::Focus, PaneAction::ToggleFill}));
}

TEST(PaneHeader, ALongNameIsCutWithAnEllipsisBeforeTheButtons) {
  for (const bool active : {true, false}) {
    SCOPED_TRACE(active);
    HeaderPane pane;
    // Far wider than the pane, so the name has to be cut whatever the font's exact widths.
    pane.pane.machine_name = std::string(200, 'w');
    pane.view.active = active;
    pane.draw();
    const std::vector<testing::DrawnText> texts = pane.ui.texts();
    // Looks for the beginning, because the drawn text is the shortened one and its length is not
    // known beforehand.
    const auto title = std::find_if(texts.begin(), texts.end(),
                                    [](const auto& text) { return text.text.starts_with("www"); });
    ASSERT_NE(title, texts.end());
    EXPECT_TRUE(title->text.ends_with("\u2026"));
    // With buttons the title ends by 444, 6 points before the first button at 450. Without them it
    // may run on to 490.
    EXPECT_LE(title->max.x, active ? 500 - 56 : 500 - 10);
    // The lower limit, 24 points before the upper one, catches a name cut much too early.
    EXPECT_GT(title->max.x, active ? 500 - 80 : 500 - 34);
  }
}

TEST(PaneNotice, TheBannerIsTallerInANarrowPaneAndOnlyAfterOutput) {
  struct Case {
    ShellStatus status;
    std::uint64_t output;
    float width;
    float height;
  };
  // The change lies between 479 and 480 points. A height of 0 means no banner: before any output
  // the card takes its place, and a running shell needs no notice.
  const std::vector<Case> cases = {
      {shell_status::Failed{"refused"}, 1, 479, 86}, {shell_status::Failed{"refused"}, 1, 480, 48},
      {shell_status::Starting{}, 3, 800, 48},        {shell_status::Failed{"refused"}, 0, 479, 0},
      {shell_status::Running{}, 5, 479, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(notice_banner_height(c.status, c.output, c.width), c.height) << c.width;
  }
}

TEST(PaneNotice, AWideBannerHasTitleDetailAndButtonsOnOneRow) {
  HeaderPane pane;
  pane.view.rect = PaneArea{0, 0, 600, 400};
  pane.status = shell_status::Failed{"refused by the machine"};
  pane.draw();
  // The banner covers the bottom 48 points; its first row is centred 8 + 16 points into it.
  const auto band = pane.ui.bounds_of(kit::shade(kit::RED, 0.6f));
  ASSERT_TRUE(band);
  // The band is the 1-point line along the banner's top edge, at 400 - 48 = 352. The banner's fill
  // is a much fainter red, looked for separately.
  EXPECT_FLOAT_EQ(band->min.y, 352);
  EXPECT_FLOAT_EQ(band->max.y, 353);
  EXPECT_TRUE(pane.ui.bounds_of(kit::shade(kit::RED, 0.07f)));
  const ImVec2 title = pane.centre_of("Could not open a shell on alpha");
  // The status carries the message with a small first letter; the notice shows it with a capital.
  const ImVec2 detail = pane.centre_of("Refused by the machine");
  EXPECT_NEAR(title.y, 376, 2);
  EXPECT_NEAR(detail.y, title.y, 0.5);
  EXPECT_GT(detail.x, title.x);
  EXPECT_EQ(pane.ui.find_text("Could not open a shell on alpha")->colour, kit::TEXT);
  EXPECT_EQ(pane.ui.find_text("Refused by the machine")->colour, kit::MUTED);
  const ImVec2 new_shell = pane.centre_of("Start a new shell");
  const ImVec2 close = pane.centre_of("Close");
  EXPECT_NEAR(new_shell.y, 376, 2);
  EXPECT_GT(close.x, new_shell.x);
  EXPECT_NEAR(pane.ui.find_text("Close")->max.x, 600 - 14 - 13, 2);

  // Both centres were measured before the first click. They still hold for the second, since the
  // recorded action changes nothing in the pane.
  pane.ui.click(new_shell, pane.page);
  pane.ui.click(close, pane.page);
  EXPECT_EQ(pane.actions,
            (std::vector<PaneAction>{PaneAction::NewShell, PaneAction::CloseAndStop}));
}

TEST(PaneNotice, ANarrowBannerPutsTheButtonsOnASecondRowAndTheMessageInTheTitlesTooltip) {
  HeaderPane pane;
  pane.view.rect = PaneArea{0, 0, 400, 400};
  pane.status = shell_status::Failed{"refused by the machine"};
  pane.draw();
  // 86 points: the content starts at 322, its second row 38 points lower.
  const ImVec2 title = pane.centre_of("Could not open a shell on alpha");
  // The banner starts at 400 - 86 = 314. 8 points of margin give 322, and half of a 32-point row
  // gives 338.
  EXPECT_NEAR(title.y, 338, 2);
  // The title has the first row and the buttons the second, so the message is left out and must be
  // reachable by the tooltip.
  EXPECT_FALSE(pane.ui.find_text("Refused by the machine"));
  const ImVec2 new_shell = pane.centre_of("Start a new shell");
  // The second row starts at 322 + 38 = 360 and is centred 16 points lower.
  EXPECT_NEAR(new_shell.y, 360 + 16, 2);
  EXPECT_NEAR(pane.ui.find_text("Start a new shell")->min.x, 14 + 13, 2);
  pane.ui.move_mouse(title);
  pane.draw();
  EXPECT_TRUE(pane.ui.find_text("Refused by the machine"));
}

TEST(PaneNotice, AReconnectingShellShowsItsDetailAndNoButtons) {
  // One width on either side of the 480 points at which the banner changes its form.
  for (const float width : {600.0f, 400.0f}) {
    SCOPED_TRACE(width);
    HeaderPane pane;
    pane.view.rect = PaneArea{0, 0, width, 400};
    pane.status = shell_status::Reconnecting{3};
    pane.draw();
    const ImVec2 title = pane.centre_of("Connection to alpha lost");
    const ImVec2 detail = pane.centre_of("Reconnecting, attempt 3. What you type now is not sent.");
    if (width >= 480) {
      EXPECT_NEAR(detail.y, title.y, 0.5);
      EXPECT_GT(detail.x, title.x);
    } else {
      EXPECT_NEAR(title.y, 338, 2);
      // With no buttons to show, the narrow banner's second row is free for the detail, which a
      // failed shell has to move to the tooltip.
      EXPECT_GT(detail.y, 360);
    }
    // A shell that is reconnecting offers neither a new shell nor closing from the banner.
    EXPECT_FALSE(pane.ui.find_text("Start a new shell"));
    EXPECT_FALSE(pane.ui.find_text("Close"));
  }
}

TEST(PaneNotice, BeforeAnyOutputTheNoticeIsACardInTheMiddleOfTheBody) {
  HeaderPane starting;
  starting.view.rect = PaneArea{0, 0, 600, 400};
  starting.status = shell_status::Starting{};
  starting.output = 0;
  starting.draw();
  // The body runs from 26 to 400: a 70-point card around 213.
  const ImVec2 connecting = starting.centre_of("Connecting to alpha\u2026");
  EXPECT_NEAR(connecting.x, 300, 1);
  // The card spans 213 - 35 = 178 to 213 + 35 = 248, and the text keeps to its lower part, below
  // 204.
  EXPECT_GT(connecting.y, 178 + 22 + 4);
  EXPECT_LT(connecting.y, 248);
  EXPECT_EQ(starting.ui.find_text("Connecting to alpha\u2026")->colour, kit::MUTED);
  EXPECT_FALSE(starting.ui.find_text("Try again"));
  // This first start is worded as connecting, so the text for a new shell must not appear.
  EXPECT_FALSE(starting.ui.find_text("Starting a new shell on alpha\u2026"));

  HeaderPane failed;
  failed.view.rect = PaneArea{0, 0, 600, 400};
  failed.status = shell_status::Failed{"refused by the machine"};
  failed.output = 0;
  failed.draw();
  const ImVec2 title = failed.centre_of("Could not open a shell on alpha");
  const ImVec2 detail = failed.centre_of("Refused by the machine");
  const ImVec2 try_again = failed.centre_of("Try again");
  EXPECT_NEAR(title.x, 300, 1);
  EXPECT_NEAR(detail.x, 300, 1);
  EXPECT_GT(title.y, 118);
  // Title, message and button stand one below the other, unlike the banner's single row.
  EXPECT_LT(title.y, detail.y);
  EXPECT_LT(detail.y, try_again.y);
  // The card says "Try again" where the banner says "Start a new shell"; both ask for the same
  // action, NewShell.
  EXPECT_FALSE(failed.ui.find_text("Start a new shell"));
  failed.ui.click(try_again, failed.page);
  EXPECT_EQ(failed.actions, std::vector<PaneAction>{PaneAction::NewShell});

  HeaderPane running;
  running.output = 0;
  running.view.show_header = false;
  running.draw();
  // A running shell that has printed nothing yet gets no card. With the header off as well, no
  // text at all is drawn.
  EXPECT_TRUE(running.ui.texts().empty());
}

} // namespace
} // namespace quorvel::desktop
