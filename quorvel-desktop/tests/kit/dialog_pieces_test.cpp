/*
 * Checks the larger pieces that dialogs are built from: the card shown while a screen connects,
 * the row that creates a ticket, and the scroll areas with a limited height. The tests draw them
 * in a HeadlessUi, click or press keys, and read the returned action, the caller's state or the
 * size of the ImGui window. Ticket creation runs on an io_context that the test drives by hand, so
 * the time while it is pending can be examined without any waiting.
 */
#include "quorvel/desktop/kit/dialog_pieces.h"

#include "quorvel/desktop/kit/fonts.h"
#include "quorvel/desktop/kit/palette.h"
#include "quorvel/desktop/kit/text_layout.h"

#include "quorvel/desktop/testing/headless_ui.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <imgui_internal.h>

#include <string>
#include <vector>

namespace quorvel::desktop::kit {
namespace {

using testing::HeadlessUi;

TEST(ScreenCard, ShowsASpinnerWhileBusyElseTheWarningAndItsButtons) {
  HeadlessUi ui;
  bool busy = true;
  ScreenCardAction action = ScreenCardAction::None;
  auto page = [&] {
    action = show_screen_connect_card(500, busy, "Reaching build-server…",
                                      std::string("It has been offline for a day."));
  };
  auto built = ui.frame(page);
  // A spinner moves only if the next frame is asked for at once. When not busy the card must not
  // ask, or the window would redraw without end.
  EXPECT_TRUE(built.requests.repaint_now);
  EXPECT_FALSE(ui.find_text("Try again"));
  EXPECT_TRUE(ui.find_text("It has been offline for a day."));
  busy = false;
  built = ui.frame(page);
  EXPECT_FALSE(built.requests.repaint_now);
  EXPECT_FALSE(ui.vertices_in(RED).empty());
  auto close = ui.find_text("Close");
  ASSERT_TRUE(close);
  ui.click({close->min.x + 2, close->min.y + 2}, page);
  EXPECT_EQ(action, ScreenCardAction::Close);
}

TEST(ScreenCard, TryAgainIsAPlainPrimaryButtonThatTheKeyboardReachesToo) {
  HeadlessUi ui;
  ScreenCardAction action = ScreenCardAction::None;
  auto page = [&] {
    action = show_screen_connect_card(500, false, "build-server cannot be reached", std::nullopt);
  };
  ui.frame(page);
  // No icon: the button is its label and 13 points on each side.
  auto fill = ui.bounds_of(ACCENT);
  ASSERT_TRUE(fill);
  // Measuring text uses ImGui's current context, which has to be this UI's when it happens outside
  // a frame.
  ImGui::SetCurrentContext(ui.context());
  EXPECT_NEAR(fill->max.x - fill->min.x, measure_text("Try again", BUTTON_FONT).x + 26, 1);
  auto again = ui.find_text("Try again");
  ASSERT_TRUE(again);
  ui.click({again->min.x + 2, again->min.y + 2}, page);
  EXPECT_EQ(action, ScreenCardAction::TryAgain);

  // From the keyboard alone: Tab reaches "Try again", and Space or Enter presses it.
  HeadlessUi keys;
  // A separate UI, so that no focus or mouse position left by the click above can help the
  // keyboard.
  keys.frame(page);
  // Plays one key press as three frames, down, up and idle, and returns the action of each.
  // {TryAgain, None, None} therefore means that the button fires once, as the key goes down, and
  // not again on release.
  const auto press = [&](ImGuiKey_ key) {
    std::vector<ScreenCardAction> actions;
    for (bool down : {true, false, false}) {
      keys.press_key(key, down);
      keys.frame(page);
      actions.push_back(action);
    }
    return actions;
  };
  using enum ScreenCardAction;
  // Tab only moves the focus; it must not press what it reaches.
  EXPECT_EQ(press(ImGuiKey_Tab), (std::vector{None, None, None}));
  EXPECT_EQ(press(ImGuiKey_Space), (std::vector{TryAgain, None, None}));
  EXPECT_EQ(press(ImGuiKey_Enter), (std::vector{TryAgain, None, None}));
}

namespace asio = boost::asio;

// An awaitable does not start until something runs it, so calling this creates no ticket yet.
asio::awaitable<base::Result<std::string>> ticket_text() {
  co_return std::string("tk_4f9a2c1e7b");
}

TEST(TicketRow, CreatesWithTheReusableChoiceAndSpinsUntilThePageTakesTheOutcome) {
  asio::io_context io;
  const ActionRunner runner{io.get_executor(), {}};
  std::vector<bool> asked;
  // Records the flag at the moment of the call, so the size of asked counts how many creations
  // were started.
  const std::optional<CreateTicket> create = [&](bool reusable) {
    asked.push_back(reusable);
    return ticket_text();
  };
  TicketCreation state;
  // An error left from an earlier try, there to show that a new click clears it.
  state.error = "the control plane does not answer";
  state.reusable = true;
  HeadlessUi ui;
  auto page = [&] {
    show_create_ticket_row(state, runner, create);
  };
  auto built = ui.frame(page);
  EXPECT_FALSE(built.requests.repaint_now);
  auto button = ui.find_text("Create ticket");
  ASSERT_TRUE(button);
  ui.click({button->min.x + 2, button->min.y + 2}, page);
  EXPECT_EQ(asked, std::vector<bool>{true});
  EXPECT_FALSE(state.error);
  ASSERT_TRUE(state.slot);
  // The spinner asks for frames while the creation runs; the button takes no click.
  built = ui.frame(page);
  EXPECT_TRUE(built.requests.repaint_now);
  ui.click({button->min.x + 2, button->min.y + 2}, page);
  // Still one call: the second click came while the first creation was pending.
  EXPECT_EQ(asked.size(), 1u);
  // Handlers of an io_context run only inside run(), so the creation stays pending up to here and
  // finishes before the next line.
  io.run();
  // The row leaves the outcome in the slot, where the page can take it.
  EXPECT_EQ(state.slot->slot->outcome(), ActionSlot::Outcome{ActionSlot::Done{"tk_4f9a2c1e7b"}});

  auto link = ui.find_text("Add one by ID instead");
  ASSERT_TRUE(link);
  ui.click({link->min.x + 2, link->min.y + 2}, page);
  EXPECT_TRUE(state.add_by_id);
}

TEST(TicketRow, WithoutASessionTheClickStartsNothingAndSaysTheControlPlaneIsNotKnownYet) {
  asio::io_context io;
  const ActionRunner runner{io.get_executor(), {}};
  TicketCreation state;
  HeadlessUi ui;
  auto page = [&] {
    show_create_ticket_row(state, runner, std::nullopt);
  };
  ui.frame(page);
  ASSERT_TRUE(ui.click_text("Create ticket", page));
  // Without a create function there is nothing to run, so the click leaves the slot empty and
  // reports through the error text instead.
  EXPECT_FALSE(state.slot);
  EXPECT_EQ(state.error, "the control plane is not known yet; try again in a moment");
}

// Searches for a part of the name because ImGui builds the name of a child window from its
// parent's name, its own and an id. Gives the first match, or null if there is none. It reads the
// current context, so callers set that first.
ImGuiWindow* window_named(const char* part) {
  for (ImGuiWindow* window : GImGui->Windows) {
    if (std::string_view(window->Name).find(part) != std::string_view::npos) {
      return window;
    }
  }
  return nullptr;
}

TEST(ScrollAreas, TheMachineDetailsGrowWithTheirContentUpToTheWindowLess110) {
  HeadlessUi ui({800, 600});
  int lines = 3;
  auto page = [&] {
    show_machine_details_body(520, "Edit build-server", [&] {
      for (int i = 0; i < lines; ++i) {
        ImGui::Text("detail %d", i);
      }
    });
  };
  ui.frame(page);
  // ImGui sizes a window from the content measured in the frame before, so a change of content
  // needs a second frame to show in the size.
  ui.frame(page);
  ImGui::SetCurrentContext(ui.context());
  ImGuiWindow* details = window_named("machine-details");
  ASSERT_NE(details, nullptr);
  EXPECT_LT(details->Size.y, 150);
  lines = 200;
  ui.frame(page);
  ui.frame(page);
  // The window is 600 high, so the details stop at 490 however many lines they hold.
  EXPECT_FLOAT_EQ(details->Size.y, 600 - 110);
}

TEST(ScrollAreas, TheReportPreviewStopsAt320AndEachMachinesLogScrollsOnItsOwn) {
  HeadlessUi ui({800, 900});
  std::string report;
  for (int i = 0; i < 80; ++i) {
    report += "line of the report\n";
  }
  auto page = [&] {
    show_problem_report_preview(report);
    show_log_view("build-server", 150, [] {
      for (int i = 0; i < 50; ++i) {
        ImGui::Text("log line %d", i);
      }
    });
    show_log_view("printer", 150, [] { ImGui::TextUnformatted("one line"); });
  };
  ui.frame(page);
  ui.frame(page);
  ImGui::SetCurrentContext(ui.context());
  ImGuiWindow* preview = window_named("problem-report-preview");
  ASSERT_NE(preview, nullptr);
  EXPECT_FLOAT_EQ(preview->Size.y, 320);
  ImGuiWindow* server = window_named("log-build-server");
  ImGuiWindow* printer = window_named("log-printer");
  ASSERT_TRUE(server && printer);
  EXPECT_FLOAT_EQ(server->Size.y, 150);
  // The 150 is a limit and not a fixed height: fifty lines fill it, while a single line takes
  // less.
  EXPECT_LT(printer->Size.y, 150);
}

} // namespace
} // namespace quorvel::desktop::kit
