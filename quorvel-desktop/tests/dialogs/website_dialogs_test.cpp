/*
 * Checks the dialogs a website can bring up: a wish to answer yes or no, a changed website
 * address, and the tickets made on its wish. Each dialog is redrawn from state the test owns, and
 * its answer is read from flags in that state and from the returned open value. The first two
 * report clicks frame by frame. The tickets are shown nowhere else, so their dialog is held to a
 * stricter rule: only its own button may end it.
 */
#include "quorvel/desktop/dialogs/website_dialogs.h"

#include "quorvel/desktop/kit/modal_dialog.h"
#include "quorvel/desktop/kit/palette.h"

#include "dialog_ui.h"

#include <gtest/gtest.h>

#include <functional>

namespace quorvel::desktop::dialogs_test {
namespace {

// A wish that stands out has its yes button in red. A wish this app cannot do has no yes button at
// all, even though yes_enabled is true, while one that is not ready keeps the button but ignores
// the click.
TEST(WebsiteDialogs, TheYesButtonFollowsTheWishAndNoIsAlwaysThere) {
  struct Case {
    const char* what;
    bool stands_out;
    std::optional<std::string> unsupported;
    bool enabled;
    // The yes button's text colour; absent when it is not shown.
    std::optional<kit::Colour> yes;
  };
  const Case cases[] = {
      {"an ordinary wish", false, std::nullopt, true, kit::ON_ACCENT},
      {"a wish that stands out", true, std::nullopt, true, kit::RED},
      {"a wish not done by this app", true, "Moving machines between networks", true, std::nullopt},
      {"a wish not ready", false, std::nullopt, false, kit::ON_ACCENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WebsiteWishDialog dialog{
        .stands_out = c.stands_out, .unsupported = c.unsupported, .yes_enabled = c.enabled};
    DialogUi ui([&] { show_website_wish_dialog(dialog, "Rename the network", [] {}); });
    EXPECT_TRUE(ui.shows("Rename the network"));
    EXPECT_NEAR(ui.dialog_width(), 540, 1);
    EXPECT_TRUE(ui.shows("No"));
    if (!c.yes) {
      EXPECT_FALSE(ui.shows("Yes, make the change"));
    } else {
      // A greyed button's text keeps its colour under the dimming.
      EXPECT_TRUE(ui.shows("Yes, make the change"));
      ui.click("Yes, make the change");
      EXPECT_EQ(dialog.yes, c.enabled);
      EXPECT_FALSE(dialog.no);
      // The answer belongs to the frame of the click, so one more frame must clear it.
      ui.frame();
      EXPECT_FALSE(dialog.yes);
      if (c.enabled) {
        EXPECT_EQ(ui.colour_of("Yes, make the change"), c.yes);
      }
    }
    // Runs for every row, so a refusal is possible whatever became of the yes button.
    ui.click("No");
    EXPECT_TRUE(dialog.no);
    EXPECT_FALSE(dialog.yes);
  }
}

TEST(WebsiteDialogs, TheNewAddressIsUsedOnlyByItsDangerButton) {
  OtherWebsiteDialog dialog;
  bool open = true;
  DialogUi ui([&] { open = show_other_website_dialog(dialog, [] {}); });
  EXPECT_TRUE(ui.shows("The website has another address"));
  EXPECT_NEAR(ui.dialog_width(), 460, 1);
  EXPECT_EQ(ui.colour_of("Use the new address"), kit::RED);
  // Clicking beside the dialog closes it through the return value alone. Neither flag is raised,
  // so the new address cannot be taken by a stray click.
  ui.click_beside([&] { EXPECT_FALSE(open); });
  EXPECT_FALSE(dialog.use);
  EXPECT_FALSE(dialog.cancel);
  ui.click("Use the new address");
  EXPECT_TRUE(dialog.use);
  ui.click("Cancel");
  EXPECT_TRUE(dialog.cancel);
  EXPECT_FALSE(dialog.use);
}

// A fixed present time in milliseconds. It is passed in when drawing, so the time left does not
// depend on the clock of the machine running the test.
constexpr std::uint64_t NOW_MS = 1'800'000'000'000;

TEST(WebsiteDialogs, EachTicketShowsItsNameTextAndTimeLeftWhenItExpires) {
  // Each entry holds a name, the ticket, whether it expires and when. The laptop's 90'000 ms are a
  // minute and a half and show as 1 minute, so the time is rounded down; the phone's 20'000 ms are
  // less than a minute.
  WebsiteTicketsDialog dialog{.tickets = {
                                  {"laptop", "qvjAAAA", true, NOW_MS + 90'000},
                                  {"build server", "qvjBBBB", false, 0},
                                  {"phone", "qvjCCCC", true, NOW_MS + 20'000},
                                  // Names come from the website: shown as they are.
                                  {"lab {} 100%s", "qvjDDDD", false, 0},
                              }};
  DialogUi ui([&] { show_website_tickets_dialog(dialog, NOW_MS); });
  EXPECT_TRUE(ui.shows("Made on the website's wish"));
  EXPECT_NEAR(ui.dialog_width(), 520, 1);
  EXPECT_EQ(ui.colour_of("These are shown here only, not on the website. Copy them before you "
                         "close this."),
            kit::MUTED);
  for (const char* shown : {"laptop", "qvjAAAA", "build server", "qvjBBBB", "phone", "qvjCCCC",
                            "lab {} 100%s", "qvjDDDD"}) {
    EXPECT_TRUE(ui.shows(shown)) << shown;
  }
  EXPECT_EQ(ui.colour_of("It works for 1 minute."), kit::MUTED);
  EXPECT_TRUE(ui.shows("It works for less than a minute."));
  // Two of the four tickets expire, so both wordings together must appear exactly twice.
  EXPECT_EQ(ui.ui.find_texts("It works for 1 minute.").size() +
                ui.ui.find_texts("It works for less than a minute.").size(),
            2u)
      << "the ticket without expiry has no such line";
  // In the list's order, each line under the one before.
  EXPECT_LT(ui.ui.find_text("laptop")->min.y, ui.ui.find_text("qvjAAAA")->min.y);
  EXPECT_LT(ui.ui.find_text("qvjAAAA")->min.y, ui.ui.find_text("It works for 1 minute.")->min.y);
  EXPECT_LT(ui.ui.find_text("It works for 1 minute.")->min.y,
            ui.ui.find_text("build server")->min.y);
  EXPECT_LT(ui.ui.find_text("qvjCCCC")->min.y, ui.ui.find_text("Done")->min.y);

  // The button at the right end of a ticket's box copies the whole of it.
  const auto ticket = ui.ui.find_text("qvjBBBB");
  const float card_right = ui.ui.bounds_of(kit::MODAL_CARD_STROKE)->max.x;
  // The copy button is aimed at by position: inwards from the card's right edge, at the middle
  // height of the second ticket. Taking a ticket that is not the first shows that each button
  // copies its own.
  ui.ui.click(ImVec2(card_right - kit::MODAL_MARGIN - 10 - 14, (ticket->min.y + ticket->max.y) / 2),
              ui.page);
  EXPECT_EQ(std::string(ImGui::GetClipboardText()), "qvjBBBB");
}

TEST(WebsiteDialogs, TheTicketsStayThroughEscapeAndAClickBesideAndGoWithDone) {
  WebsiteTicketsDialog dialog{.tickets = {{"laptop", "qvjAAAA", false, 0}}};
  bool open = true;
  DialogUi ui([&] { open = show_website_tickets_dialog(dialog, NOW_MS); });
  // Every frame of the Escape and of the click shows the tickets: the dialog is never closed
  // and opened again.
  const auto press_and_let_go = [&](const std::function<void(bool)>& press) {
    // Down, up, and one frame more, so that a dialog closing only after the release would still be
    // noticed.
    for (bool down : {true, false, false}) {
      press(down);
      ui.ui.frame(ui.page);
      EXPECT_TRUE(open);
      EXPECT_TRUE(ui.shows("qvjAAAA")) << (down ? "pressed" : "let go");
    }
  };
  press_and_let_go([&](bool down) { ui.ui.press_key(ImGuiKey_Escape, down); });
  // A point near the corner, beside the card. The frame drawn before the press lets ImGui see the
  // mouse there first.
  ui.ui.move_mouse(ImVec2(15, 15));
  ui.ui.frame(ui.page);
  press_and_let_go([&](bool down) { ui.ui.press_mouse(down); });
  EXPECT_FALSE(dialog.done);
  // The same open value that stayed true through Escape and the click beside now turns false,
  // which shows that it does follow the dialog.
  ui.click("Done");
  EXPECT_TRUE(dialog.done);
  EXPECT_FALSE(open);
}

} // namespace
} // namespace quorvel::desktop::dialogs_test
