/*
 * Tests the dialog that makes a join key: which lifetimes each kind of key may have, what a switch
 * of kind does to the other choices, how a failure is worded and how the made key is shown.
 * JoinKeyUi holds the draft, the failure and the busy flag, which the tests set directly, and
 * draws the dialog from them in each frame. What the dialog asks gathers in seen; no key is made
 * here, so a test writes draft->made to reach the second view. The choice cards are tested apart,
 * in a plain window.
 */
#include "quorvel/desktop/machines/join_key_dialog.h"

#include "quorvel/desktop/kit/clickable_labels.h"
#include "quorvel/desktop/kit/palette.h"

#include "quorvel/desktop/testing/headless_ui.h"

#include "../dialogs/dialog_ui.h"

#include <gtest/gtest.h>

#include <imgui.h>

#include <optional>
#include <string>
#include <vector>

namespace quorvel::desktop::join_key_dialog_test {
namespace {

using dialogs_test::DialogUi;

// Every line drawn, one after the other with a blank between them, so that a text that wraps
// is found whole.
bool shows_wrapped(const DialogUi& ui, std::string_view text) {
  std::string all;
  for (const testing::DrawnText& drawn : ui.ui.texts()) {
    all += drawn.text;
    all += ' ';
  }
  return all.find(text) != std::string::npos;
}

std::vector<std::string> labels(const std::vector<ValidityChoice>& choices) {
  std::vector<std::string> found;
  for (const ValidityChoice& choice : choices) {
    found.push_back(choice.label);
  }
  return found;
}

TEST(JoinKeyLifetimes, AnAdminKeyLastsAWeekAtMostAndNeverForEver) {
  // 604800 seconds are 7 × 86400, the longest that an admin key may last.
  EXPECT_EQ(join_key_lifetimes(true),
            (std::vector<ValidityChoice>{{3600, "1 hour"}, {86400, "1 day"}, {604800, "7 days"}}));
  EXPECT_EQ(labels(join_key_lifetimes(false)),
            (std::vector<std::string>{"1 hour", "1 day", "7 days", "30 days", "Never"}));
  // "Never" is stored as 0 seconds, so 0 is the longest lifetime and not the shortest; code that
  // compares lifetimes must treat it apart.
  EXPECT_EQ(join_key_lifetimes(false).back().seconds, 0u);

  struct Case {
    bool for_machines;
    bool make_admin;
    bool admin_key;
  };
  // make_admin counts only for a key for devices. The pair true, true does occur, because the
  // dialog keeps the hidden choice when the kind changes to machines.
  for (const Case& c : {Case{false, true, true}, Case{true, true, false}, Case{false, false, false},
                        Case{true, false, false}}) {
    EXPECT_EQ(
        is_admin_key(JoinKeyDraft{.for_machines = c.for_machines, .make_admin = c.make_admin}),
        c.admin_key)
        << c.for_machines << c.make_admin;
  }
}

// The Network page's part: the dialog drawn each frame while the draft is open, what it asked
// kept until the test looks.
struct JoinKeyUi {
  std::optional<JoinKeyDraft> draft = JoinKeyDraft{};
  std::optional<std::string> failure;
  bool busy = false;
  JoinKeyAsked seen;
  std::optional<DialogUi> ui;

  JoinKeyUi() {
    // Drawing starts here, after the members that frame() reads have been set up.
    ui.emplace([this] { frame(); });
  }
  void frame() {
    if (!draft) {
      return;
    }
    const JoinKeyAsked asked = show_join_key_dialog(*draft, failure, busy);
    // Once set, a flag stays set over later frames, so a test with several steps must empty seen
    // between them.
    seen.make = seen.make || asked.make;
    seen.close = seen.close || asked.close;
    if (asked.close) {
      draft.reset();
    }
  }
  // Finds the control whose rectangle holds the middle of the text, edges included. Greyed
  // controls are found too, which lets a test read their enabled flag; a text outside the controls
  // gives nothing.
  std::optional<kit::ClickableControl> control_under(const std::string& text) const {
    const ImVec2 at = ui->centre_of(text);
    for (const kit::ClickableControl& control : kit::clickable_controls()) {
      if (at.x >= control.min.x && at.x <= control.max.x && at.y >= control.min.y &&
          at.y <= control.max.y) {
        return control;
      }
    }
    return std::nullopt;
  }
};

TEST(JoinKeyDialog, TheKindDecidesTheAdminChoiceTheFleetChoiceAndTheLifetimesOffered) {
  JoinKeyUi page;
  DialogUi& ui = *page.ui;
  EXPECT_TRUE(ui.shows("Make a join key"));
  EXPECT_NEAR(ui.dialog_width(), 460, 1);
  for (const char* shown :
       {"Machines", "Servers and computers", "Devices", "With the app", "They become admins",
        "It works many times, for a fleet", "It ends after", "1 day", "Make the key", "Cancel"}) {
    EXPECT_TRUE(ui.shows(shown)) << shown;
  }
  // Devices, not yet admins, for ever: a key that may.
  page.draft->lifetime_secs = 0;
  ui.click("It works many times, for a fleet");
  EXPECT_TRUE(page.draft->reusable);
  // They become admins: "Never" is no longer offered and one day takes its place in the same
  // frame; the fleet choice is greyed and keeps its value.
  ui.click("They become admins");
  EXPECT_TRUE(page.draft->make_admin);
  EXPECT_EQ(page.draft->lifetime_secs, 86400u);
  EXPECT_TRUE(ui.shows("1 day"));
  const auto fleet = page.control_under("It works many times, for a fleet");
  ASSERT_TRUE(fleet);
  EXPECT_FALSE(fleet->enabled);
  // The greyed choice takes no click: the value stays true instead of turning over.
  ui.click("It works many times, for a fleet");
  EXPECT_TRUE(page.draft->reusable);

  // Machines: the admin choice is hidden but kept, and the key makes no admins.
  ui.click("Machines");
  EXPECT_TRUE(page.draft->for_machines);
  EXPECT_FALSE(ui.shows("They become admins"));
  EXPECT_TRUE(page.draft->make_admin);
  // The fleet choice answers again, since a key for machines is no admin key even with make_admin
  // still set, and the click turns true into false.
  ui.click("It works many times, for a fleet");
  EXPECT_FALSE(page.draft->reusable);
  // 30 days, which a key for machines may have, so the next frame leaves it alone.
  page.draft->lifetime_secs = 2592000;
  ui.frame();
  EXPECT_EQ(page.draft->lifetime_secs, 2592000u);
  EXPECT_TRUE(ui.shows("30 days"));
  // Back to devices the kept make_admin counts again. 30 days is more than an admin key may last,
  // so the lifetime falls back to one day, just as "Never" did above.
  ui.click("Devices");
  EXPECT_FALSE(page.draft->for_machines);
  EXPECT_TRUE(ui.shows("They become admins"));
  EXPECT_EQ(page.draft->lifetime_secs, 86400u);
  EXPECT_EQ(page.seen, JoinKeyAsked{});
}

TEST(JoinKeyDialog, ALifetimeAnAdminKeyMayHaveSurvivesTheSwitchToOne) {
  // These are the three lifetimes of an admin key. The fallback to one day must replace only a
  // lifetime that is not offered, so 604800 stays 604800.
  for (const std::uint64_t seconds : {3600u, 86400u, 604800u}) {
    SCOPED_TRACE(seconds);
    JoinKeyUi page;
    page.draft->lifetime_secs = seconds;
    page.ui->click("They become admins");
    EXPECT_TRUE(page.draft->make_admin);
    EXPECT_EQ(page.draft->lifetime_secs, seconds);
  }
}

TEST(JoinKeyDialog, TheFailureIsShownAsASentenceInRed) {
  struct Case {
    const char* failure;
    const char* shown;
  };
  // The first letter is raised, and a full stop is added unless the text already ends with a
  // question or exclamation mark.
  for (const Case& c :
       {Case{"the control plane refused the key", "The control plane refused the key."},
        Case{"is the control plane up?", "Is the control plane up?"},
        Case{"Out of keys!", "Out of keys!"}}) {
    SCOPED_TRACE(c.failure);
    JoinKeyUi page;
    page.failure = c.failure;
    // The page drew its first frame before the failure was set, so another is needed to show it.
    page.ui->frame();
    EXPECT_EQ(page.ui->colour_of(c.shown), kit::RED);
  }
}

TEST(JoinKeyDialog, MakeTheKeyAsksUnlessBusyAndCancelCloses) {
  JoinKeyUi page;
  // Enter does the same as the button, and both must respect the busy flag below.
  page.ui->key(ImGuiKey_Enter);
  EXPECT_EQ(page.seen, JoinKeyAsked{.make = true});
  page.seen = {};
  page.ui->click("Make the key");
  EXPECT_EQ(page.seen, JoinKeyAsked{.make = true});

  page.seen = {};
  page.busy = true;
  page.ui->click("Make the key");
  page.ui->key(ImGuiKey_Enter);
  EXPECT_EQ(page.seen, JoinKeyAsked{});
  // Busy blocks only the making of a key; the dialog can still be left.
  page.ui->click("Cancel");
  EXPECT_EQ(page.seen, JoinKeyAsked{.close = true});
  EXPECT_FALSE(page.draft);
}

TEST(JoinKeyDialog, TheMadeKeyIsShownOnceWithItsNoteAndCopiesWhole) {
  struct Case {
    bool for_machines;
    std::string made;
    const char* note;
  };
  // For a machine the made text is the whole command and not the bare key, and the copy must hand
  // over exactly that text.
  const Case cases[] = {
      {false, "qvjdevicekey7",
       "Enter this ticket in the app on the new device. It is not shown again."},
      {true, "quorveld join qvjmachinekey7",
       "Run this on the machine, after installing Quorvel. It is not shown again."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    JoinKeyUi page;
    page.draft->for_machines = c.for_machines;
    // A value in made is what switches the dialog from the form to the finished key.
    page.draft->made = c.made;
    page.ui->frame();
    page.ui->frame();
    DialogUi& ui = *page.ui;
    EXPECT_TRUE(shows_wrapped(ui, c.note));
    EXPECT_TRUE(shows_wrapped(ui, c.made));
    for (const char* gone : {"Machines", "They become admins", "Make the key", "Cancel"}) {
      EXPECT_FALSE(ui.shows(gone)) << gone;
    }
    std::optional<kit::ClickableControl> copy;
    for (const kit::ClickableControl& control : kit::clickable_controls()) {
      // Only the width is compared and the last match wins, so this view must have no other
      // control 28 wide.
      if (control.max.x - control.min.x == 28) {
        copy = control;
      }
    }
    ASSERT_TRUE(copy);
    // The button is clicked by position, with a frame each for the move, the press and the
    // release.
    ui.ui.move_mouse(ImVec2((copy->min.x + copy->max.x) / 2, (copy->min.y + copy->max.y) / 2));
    ui.frame();
    ui.ui.press_mouse(true);
    ui.frame();
    ui.ui.press_mouse(false);
    ui.frame();
    EXPECT_TRUE(page.draft->copied);
    ImGui::SetCurrentContext(ui.ui.context());
    EXPECT_EQ(std::string(ImGui::GetClipboardText()), c.made);
    EXPECT_EQ(page.seen, JoinKeyAsked{});
    ui.click("Done");
    EXPECT_EQ(page.seen, JoinKeyAsked{.close = true});
  }
}

TEST(ChoiceCards, CardsShareTheRowAndAClickChoosesItsValue) {
  // The cards share a width of 460 less the gaps between them: (460 − 2 × 8) / 3 = 148, (460 − 8)
  // / 2 = 226, and a single card has no gap to give up.
  EXPECT_FLOAT_EQ(choice_card_width(3, 8), 148);
  EXPECT_FLOAT_EQ(choice_card_width(2, 8), 226);
  EXPECT_FLOAT_EQ(choice_card_width(1, 8), 460);

  testing::HeadlessUi ui(ImVec2(600, 300));
  std::uint8_t current = 7;
  ui.frame([&] { show_choice_cards({}, current); });
  EXPECT_TRUE(ui.texts().empty());
  EXPECT_TRUE(kit::clickable_controls().empty());

  // The values 3, 7 and 9 differ from the positions 0, 1 and 2, so a click has to store the card's
  // value and not its index.
  const std::array<ChoiceCard, 3> choices = {
      ChoiceCard{"Here", "On this computer", kit::IconKind::Machine, 3},
      ChoiceCard{"There", "On another machine", kit::IconKind::Screen, 7},
      ChoiceCard{"Both", "Everywhere", kit::IconKind::Broadcast, 9},
  };
  const auto page = [&] {
    // The cards take their gap from the style, and 8 is the gap for which the width of 148 was
    // worked out. It is set inside the frame, where this window's context is current.
    ImGui::GetStyle().ItemSpacing.x = 8;
    show_choice_cards(choices, current);
  };
  ui.frame(page);
  const std::vector<kit::ClickableControl> cards = kit::clickable_controls();
  ASSERT_EQ(cards.size(), 3u);
  for (const kit::ClickableControl& card : cards) {
    EXPECT_NEAR(card.max.x - card.min.x, 148, 0.5);
    EXPECT_NEAR(card.min.y, cards[0].min.y, 0.5) << "one row";
  }
  ASSERT_TRUE(ui.click_text("Both", page));
  EXPECT_EQ(current, 9);
  ASSERT_TRUE(ui.click_text("Here", page));
  EXPECT_EQ(current, 3);
}

} // namespace
} // namespace quorvel::desktop::join_key_dialog_test
