/*
 * Runs modal dialogs frame by frame in a headless window and checks what they draw, when they ask
 * to close and who gets the keys and clicks. A page lambda calls show_modal_dialog in each frame
 * that should have the dialog. A false result asks the caller to stop; a page that calls again
 * gets the dialog back, so the tests read the result right after the frame that took the input.
 * Tests that loop over cases share one window and draw an empty frame first, which drops the
 * previous case's dialog.
 */
#include "quorvel/desktop/kit/modal_dialog.h"

#include "quorvel/desktop/kit/app_style.h"
#include "quorvel/desktop/kit/buttons.h"
#include "quorvel/desktop/kit/dialog_rows.h"
#include "quorvel/desktop/kit/fields.h"

#include "quorvel/desktop/testing/headless_ui.h"

#include <imgui_internal.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::desktop::kit {
namespace {

using testing::Bounds;
using testing::HeadlessUi;

// Gives each test a 1000 x 700 window in the app's style, with helpers that press a key over the
// right number of frames. The window's centre is therefore (500, 350), which some tests use as a
// fixed point on the card.
struct DialogTest : ::testing::Test {
  HeadlessUi ui{ImVec2(1000, 700)};
  DialogTest() {
    ImGuiStyle& style = ImGui::GetStyle();
    apply_app_style(style);
    // Anti-aliasing adds a fringe of extra vertices around shapes, which would widen the bounds
    // that the tests measure by colour.
    style.AntiAliasedLines = false;
    style.AntiAliasedLinesUseTex = false;
    style.AntiAliasedFill = false;
    // The page under the dialog has no outline of its own: the only one is the card's.
    style.WindowBorderSize = 0;
  }
  // Escape goes down for a frame; the key goes up before the next one.
  void escape(const std::function<void()>& page) {
    // No frame is drawn after the release, so the caller still sees what the page returned in the
    // frame with the key.
    ui.press_key(ImGuiKey_Escape, true);
    ui.frame(page);
    ui.press_key(ImGuiKey_Escape, false);
  }
  // The key goes down for a frame, then up for one.
  void key(ImGuiKey_ key, const std::function<void()>& page) {
    ui.press_key(key, true);
    ui.frame(page);
    // The second frame matters for items that act when the key goes up.
    ui.press_key(key, false);
    ui.frame(page);
  }
  static ImVec2 centre(const Response& item) {
    return {(item.min.x + item.max.x) / 2, (item.min.y + item.max.y) / 2};
  }
};

TEST_F(DialogTest, TheCardIsTheWidthAndTwoMarginsOverTheDimmedWindowWithTheTitleAsHeading) {
  bool open = false;
  auto page = [&] {
    open =
        show_modal_dialog("update", "Update Quorvel", 420, [] { ImGui::TextUnformatted("Body"); });
  };
  // The backdrop fades in over a few frames.
  ui.frame(page);
  // Half a second in one frame finishes the fade, so the backdrop has its full colour and can be
  // found by it.
  ui.frame(page, 0.5);
  EXPECT_TRUE(open);
  const auto backdrop = ui.bounds_of(MODAL_BACKDROP);
  ASSERT_TRUE(backdrop);
  EXPECT_FLOAT_EQ(backdrop->max.x - backdrop->min.x, 1000);
  const auto card = ui.bounds_of(MODAL_CARD_STROKE);
  ASSERT_TRUE(card);
  // The width passed in is the body's; the card adds one margin on each side.
  EXPECT_NEAR(card->max.x - card->min.x, 420 + 2 * MODAL_MARGIN, 1);
  const auto title = ui.find_text("Update Quorvel");
  ASSERT_TRUE(title);
  EXPECT_NEAR(title->min.x, card->min.x + MODAL_MARGIN, 1);
  EXPECT_TRUE(ui.find_text("Body"));
}

TEST_F(DialogTest, ADialogOpensCentredAndKeepsItsTopWhenItsContentGrows) {
  int lines = 1;
  auto page = [&] {
    (void)show_modal_dialog("grows", "Open a port", 420, [&] {
      // The body reads the shared count, so changing it between frames makes the open dialog grow.
      for (int line = 0; line < lines; ++line) {
        ImGui::TextUnformatted(line == 0 ? "Machine" : "You may use: 22, 80");
      }
    });
  };
  ui.frame(page);
  ui.frame(page, 0.5);
  ui.frame(page);
  const auto opened = ui.bounds_of(MODAL_CARD_STROKE);
  ASSERT_TRUE(opened);
  // 350 is half of the window's height of 700.
  EXPECT_NEAR((opened->min.y + opened->max.y) / 2, 350, 1);
  lines = 8;
  ui.frame(page);
  ui.frame(page);
  const auto grown = ui.bounds_of(MODAL_CARD_STROKE);
  ASSERT_TRUE(grown);
  // Seven more lines must add over 50 points, or the check of the top below would compare two
  // cards of the same size.
  EXPECT_GT(grown->max.y - grown->min.y, opened->max.y - opened->min.y + 50);
  // A card that was centred again would have its top moved up by half of what it grew.
  EXPECT_NEAR(grown->min.y, opened->min.y, 1);
  const auto machine = ui.find_text("Machine");
  ASSERT_TRUE(machine);
  EXPECT_NEAR(machine->min.y, opened->min.y + MODAL_MARGIN + ImGui::GetFontSize() + 6, 30);

  // Grown past the window's bottom, it moves up as far as it must and no further, once its
  // new height is known.
  lines = 60;
  ui.frame(page);
  ui.frame(page);
  ui.frame(page);
  const auto tall = ui.bounds_of(MODAL_CARD_STROKE);
  ASSERT_TRUE(tall);
  EXPECT_LT(tall->min.y, opened->min.y);
  // The top may rise to the window's edge but not past it; the 1 allows for the outline.
  EXPECT_GE(tall->min.y, -1);

  // Opened again, it is centred again.
  escape(page);
  lines = 1;
  // A frame without the dialog ends it, so the next one opens afresh and doesn't keep the old top.
  ui.frame([] {});
  ui.frame(page);
  ui.frame(page, 0.5);
  ui.frame(page);
  const auto again = ui.bounds_of(MODAL_CARD_STROKE);
  ASSERT_TRUE(again);
  EXPECT_NEAR(again->min.y, opened->min.y, 1);
}

TEST_F(DialogTest, EscapeClosesOnlyTheTopmostAndAKeptDialogIsDrawnAgain) {
  bool outer = true;
  bool inner = true;
  bool with_inner = true;
  auto page = [&] {
    outer = show_modal_dialog("outer", "Outer", 400, [&] {
      // The inner dialog is opened from the outer one's body, which puts it on top.
      if (with_inner) {
        inner = show_modal_dialog("inner", "Inner", 300, [] {});
      }
    });
  };
  ui.frame(page);
  ui.frame(page);
  escape(page);
  // Both results come from the same frame: the key reached the inner dialog and was not passed on
  // to the outer one.
  EXPECT_FALSE(inner);
  EXPECT_TRUE(outer);
  // The caller kept both: the next frame shows both again.
  ui.frame(page);
  ui.frame(page);
  EXPECT_TRUE(ui.find_text("Inner"));
  EXPECT_TRUE(ui.find_text("Outer"));
  // The caller dropped the inner one: Escape now closes the outer one.
  with_inner = false;
  ui.frame(page);
  escape(page);
  EXPECT_FALSE(outer);
}

TEST_F(DialogTest, AClickOnTheBackdropAsksToCloseAndOneOnTheCardDoesNot) {
  bool open = true;
  auto page = [&] {
    open = show_modal_dialog("leave", "Quit Quorvel?", 420, [] {});
  };
  ui.frame(page);
  ui.frame(page);
  // The middle of the window lies on the card, since the card is centred.
  ui.click(ImVec2(500, 350), page);
  EXPECT_TRUE(open);
  // Far outside the card, which is about 420 points wide in the middle of 1000.
  ui.move_mouse(ImVec2(20, 20));
  ui.frame(page);
  ui.press_mouse(true);
  ui.frame(page);
  // The press alone asks to close, without waiting for the release. It is checked before another
  // frame is drawn, because the page would open the dialog again.
  EXPECT_FALSE(open);
  ui.press_mouse(false);
}

TEST_F(DialogTest, OfTwoDialogsAtOnceTheFirstDrawnShowsAndTheOtherWaitsUntilItIsGone) {
  bool with_first = true;
  bool first = true;
  bool second = true;
  auto page = [&] {
    if (with_first) {
      first = show_modal_dialog("first", "First", 400, [] { ImGui::TextUnformatted("one"); });
    }
    // A waiting dialog returns true although nothing of it shows. If it returned false, its caller
    // would drop it before it was ever seen.
    second = show_modal_dialog("second", "Second", 400, [] { ImGui::TextUnformatted("two"); });
  };
  const auto opened = ui.frame(page);
  EXPECT_TRUE(opened.requests.repaint_now) << "the frame that shows a new dialog is asked for";
  for (int i = 0; i < 3; ++i) {
    ui.frame(page);
    EXPECT_TRUE(ui.find_text("one"));
    EXPECT_FALSE(ui.find_text("two"));
    EXPECT_TRUE(first);
    EXPECT_TRUE(second);
  }
  // Escape is the first one's alone.
  escape(page);
  EXPECT_FALSE(first);
  EXPECT_TRUE(second);
  // Once the page stops drawing the first dialog, the second gets its turn with no further call.
  with_first = false;
  ui.frame(page);
  ui.frame(page);
  EXPECT_TRUE(ui.find_text("two"));
  EXPECT_TRUE(second);
}

TEST_F(DialogTest, TheBodyStartsSixPointsUnderTheTitle) {
  float title_bottom = 0;
  float body_top = 0;
  auto page = [&] {
    show_modal_dialog("trust-on", "Trust this machine?", 440, [&] {
      // When the body starts, the last item is still the title, so this is the title's lower edge.
      title_bottom = ImGui::GetItemRectMax().y;
      body_top = ImGui::GetCursorScreenPos().y;
      ImGui::TextUnformatted("Body");
    });
  };
  ui.frame(page);
  ui.frame(page);
  EXPECT_FLOAT_EQ(body_top - title_bottom, 6);
}

// What the person does to an open dialog whose body has a list (a combo) and a button, over a
// page with a button of its own where the backdrop covers it.
struct DialogSituation {
  bool open_list = false;
  bool type_in_field = false;
  bool dialog_open = true;
  bool closed_by_body = false;
  // The clicked and saw_escape flags stay true once set, so a test can draw several frames and
  // still notice an event in any one of them.
  bool body_clicked = false;
  bool page_clicked = false;
  bool page_saw_escape = false;
  bool later_saw_escape = false;
  bool list_open = false;
  std::string text = "name";
  Response page_button;
  Response field;
  Response body_button;
  ImVec2 list_at;
  Bounds card;
  // What a button row asks after the body.
  std::function<void()> row = [] {
  };

  void draw() {
    // The page's part comes before the dialog in the frame, so it would be first to see a key or
    // click that is not held back.
    page_button = add_filled_button(NO_ICON, "Page", SECONDARY_BUTTON);
    page_clicked = page_clicked || page_button.clicked;
    page_saw_escape =
        page_saw_escape || (page_takes_keys() && ImGui::IsKeyPressed(ImGuiKey_Escape, false));
    dialog_open = show_modal_dialog("file-name", "New folder", 440, [&] {
      field = add_text_field(text, "");
      list_open = ImGui::BeginCombo("##kind", "Folder");
      // While the list is closed this is the middle of the combo's box, where a click opens it.
      list_at = ImVec2((ImGui::GetItemRectMin().x + ImGui::GetItemRectMax().x) / 2,
                       (ImGui::GetItemRectMin().y + ImGui::GetItemRectMax().y) / 2);
      if (list_open) {
        ImGui::Selectable("Folder");
        ImGui::Selectable("Text file");
        ImGui::EndCombo();
      }
      body_button = add_filled_button(NO_ICON, "Create", PRIMARY_BUTTON);
      body_clicked = body_clicked || body_button.clicked;
      // Runs inside the dialog, so what it asks about keys and focus is answered for the dialog
      // and not for the page.
      row();
      // Inside the body the current window is the card, so this covers the margins as well as the
      // content.
      card.min = ImGui::GetWindowPos();
      card.max =
          ImVec2(card.min.x + ImGui::GetWindowWidth(), card.min.y + ImGui::GetWindowHeight());
      if (closed_by_body) {
        // Has to be called from within the body, where the dialog is the current popup.
        ImGui::CloseCurrentPopup();
      }
    });
    // Drawn after the dialog: a key that the dialog used must be gone by now for the rest of the
    // frame.
    later_saw_escape = later_saw_escape || ImGui::IsKeyPressed(ImGuiKey_Escape, false);
  }
};

TEST_F(DialogTest, EscapeClosesTheDialogOnlyWhileNoListOfItIsOpenAndNothingElseSeesIt) {
  struct Case {
    const char* name;
    bool open_list;
    bool type_in_field;
    // Whether the dialog is still open after the first Escape; only an open list uses up the key
    // before it.
    bool dialog_stays;
  };
  const Case cases[] = {
      {"nothing open", false, false, false},
      {"a field takes the keys", false, true, false},
      {"its list is open", true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The last case's dialog is gone before this one opens.
    ui.frame([] {});
    DialogSituation at;
    auto page = [&] {
      at.draw();
    };
    ui.frame(page);
    ui.frame(page);
    if (c.open_list) {
      ui.click(at.list_at, page);
      ui.frame(page);
      // Without an open list the case would turn into "nothing open" and test something else.
      ASSERT_TRUE(at.list_open);
    }
    if (c.type_in_field) {
      ui.click(centre(at.field), page);
      // Likewise, the field must really hold the keyboard before Escape is pressed.
      ASSERT_TRUE(at.field.focused);
    }
    ui.press_key(ImGuiKey_Escape, true);
    const kit::BuiltFrame pressed = ui.frame(page);
    ui.press_key(ImGuiKey_Escape, false);
    // Read from the frame with the key; the frame drawn below would open a closed dialog again.
    EXPECT_EQ(at.dialog_open, c.dialog_stays);
    // The window loop no longer sees the key; the frame without the dialog is asked for.
    EXPECT_TRUE(pressed.requests.repaint_now || c.dialog_stays);
    EXPECT_FALSE(at.page_saw_escape) << "the page under the dialog";
    EXPECT_FALSE(at.later_saw_escape) << "what is drawn after the dialog";
    ui.frame(page);
    EXPECT_FALSE(at.list_open);
    EXPECT_FALSE(at.body_clicked);
    EXPECT_EQ(at.text, "name");
    if (c.dialog_stays) {
      // With the list gone, the next Escape is the dialog's.
      escape(page);
      EXPECT_FALSE(at.dialog_open);
    }
  }
}

TEST_F(DialogTest, OnlyABackdropClickClosesAndNoClickReachesThePageOrRaisesAFlag) {
  struct Case {
    const char* name;
    // Where, from what the last frame laid out.
    std::function<ImVec2(const DialogSituation&)> at;
    // What show_modal_dialog returns in the frame where the mouse button goes down.
    bool dialog_stays;
  };
  const Case cases[] = {
      {"on the page's button, under the backdrop",
       [](const DialogSituation& at) { return centre(at.page_button); }, false},
      {"on the dialog's margin",
       [](const DialogSituation& at) {
         // Half a margin in from the lower left corner: on the card, but outside everything the
         // body draws.
         return ImVec2(at.card.min.x + MODAL_MARGIN / 2, at.card.max.y - MODAL_MARGIN / 2);
       },
       true},
      {"on the dialog's field", [](const DialogSituation& at) { return centre(at.field); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ui.frame([] {});
    DialogSituation at;
    auto page = [&] {
      at.draw();
    };
    ui.frame(page);
    ui.frame(page, 0.5);
    // Worked out before the pointer moves, from the rectangles the last frame left in the
    // situation.
    const ImVec2 where = c.at(at);
    ui.move_mouse(where);
    ui.frame(page);
    ui.press_mouse(true);
    ui.frame(page);
    // Checked between press and release, because closing is decided at the press.
    EXPECT_EQ(at.dialog_open, c.dialog_stays);
    ui.press_mouse(false);
    ui.frame(page);
    // ImGui's buttons usually report a click at the release, so a click that slipped through could
    // only show up now.
    EXPECT_FALSE(at.page_clicked);
    EXPECT_FALSE(at.body_clicked);
  }
}

TEST_F(DialogTest, AListHangingOutOfTheCardTakesItsClicksAndOnlyThenTheBackdropCloses) {
  // The last item of a dialog is a list whose items hang below the card, as a lifetime picker
  // at the bottom of a dialog does.
  constexpr std::string_view LIFETIMES[] = {"1 hour", "1 day", "7 days", "30 days", "Never"};
  bool open = true;
  bool list_open = false;
  std::string picked = "1 day";
  ImVec2 list_at;
  ImVec2 last_item;
  float card_bottom = 0;
  auto page = [&] {
    open = show_modal_dialog("make-key", "Make a join key", 460, [&] {
      list_open = ImGui::BeginCombo("##lifetime", picked.c_str());
      list_at = ImVec2((ImGui::GetItemRectMin().x + ImGui::GetItemRectMax().x) / 2,
                       (ImGui::GetItemRectMin().y + ImGui::GetItemRectMax().y) / 2);
      if (list_open) {
        for (std::string_view lifetime : LIFETIMES) {
          const std::string label(lifetime);
          // Only a click on an item changes the choice, so the text tells whether the list got the
          // click.
          if (ImGui::Selectable(label.c_str())) {
            picked = label;
          }
          // Overwritten by each item, so after the loop it holds the middle of the last one,
          // "Never".
          last_item = ImVec2((ImGui::GetItemRectMin().x + ImGui::GetItemRectMax().x) / 2,
                             (ImGui::GetItemRectMin().y + ImGui::GetItemRectMax().y) / 2);
        }
        ImGui::EndCombo();
      }
      // After EndCombo the current window is the card again, so this is the card's lower edge and
      // not the list's.
      card_bottom = ImGui::GetWindowPos().y + ImGui::GetWindowHeight();
    });
  };
  // Returns whether the dialog was open in the frame of the press, then finishes the click. The
  // value is kept before the release because a later frame would overwrite it.
  const auto press_at = [&](ImVec2 at) {
    ui.move_mouse(at);
    ui.frame(page);
    ui.press_mouse(true);
    ui.frame(page);
    const bool stayed = open;
    ui.press_mouse(false);
    ui.frame(page);
    return stayed;
  };
  ui.frame(page);
  ui.frame(page, 0.5);

  // The item below the card is picked; the dialog stays.
  ui.click(list_at, page);
  ui.frame(page);
  ASSERT_TRUE(list_open);
  // If the item lay on the card, the click would not show that the list reaches past it.
  ASSERT_GT(last_item.y, card_bottom) << "the list should hang out of the card";
  // To the card this point is backdrop, yet the press must count as the list's.
  EXPECT_TRUE(press_at(last_item));
  // The list closes in the frame after the one that took the item.
  ui.frame(page);
  EXPECT_TRUE(open);
  EXPECT_EQ(picked, "Never");
  EXPECT_FALSE(list_open);

  // Beside both, a click first closes the open list alone; the next one closes the dialog.
  ui.click(list_at, page);
  ui.frame(page);
  ASSERT_TRUE(list_open);
  // The same point is pressed twice: the first press is used up by the open list, and the second
  // finds none and asks the dialog to close.
  EXPECT_TRUE(press_at(ImVec2(20, 20)));
  EXPECT_FALSE(list_open);
  EXPECT_EQ(picked, "Never");
  EXPECT_FALSE(press_at(ImVec2(20, 20)));
}

TEST_F(DialogTest, ABodyThatClosesTheDialogEndsIt) {
  DialogSituation at;
  auto page = [&] {
    at.draw();
  };
  ui.frame(page);
  ui.frame(page);
  ASSERT_TRUE(at.dialog_open);
  at.closed_by_body = true;
  // The result turns false in the very frame in which the body closes the dialog.
  ui.frame(page);
  EXPECT_FALSE(at.dialog_open);
}

// Enter in a dialog whose body has a field and a button, as each holds the keyboard.
TEST_F(DialogTest, EnterWithNothingFocusedLeavesEnterToAFocusedFieldOrButtonOrOpenList) {
  struct Case {
    const char* name;
    // Brings the dialog into the state to test. It takes the fixture as an argument because the
    // lambdas in the table capture nothing.
    std::function<void(DialogTest&, DialogSituation&, const std::function<void()>&)> before;
    bool with_nothing_focused;
    bool button_clicked;
  };
  const Case cases[] = {
      {"nothing focused", [](DialogTest&, DialogSituation&, const std::function<void()>&) {}, true,
       false},
      {"in the field",
       [](DialogTest& test, DialogSituation& at, const std::function<void()>& page) {
         test.ui.click(centre(at.field), page);
         ASSERT_TRUE(at.field.focused);
       },
       false, false},
      // ImGui reads Enter as the input key, not as activation: the button takes it itself.
      {"on the button, reached with Tab",
       [](DialogTest& test, DialogSituation& at, const std::function<void()>& page) {
         test.ui.click(centre(at.field), page);
         // One Tab goes from the field to the button, past the combo that lies between them; the
         // assertion makes sure of it.
         test.key(ImGuiKey_Tab, page);
         ASSERT_TRUE(at.body_button.focused);
       },
       false, true},
      {"in the open list",
       [](DialogTest& test, DialogSituation& at, const std::function<void()>& page) {
         test.ui.click(at.list_at, page);
         test.ui.frame(page);
         ASSERT_TRUE(at.list_open);
       },
       false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ui.frame([] {});
    DialogSituation at;
    bool anywhere = false;
    bool nothing_focused = false;
    at.row = [&] {
      // enter_pressed answers for the key alone, the other call only when no field, button or list
      // has a use for it. Both are kept once true, since the key is down in just one of the
      // frames.
      anywhere = anywhere || enter_pressed();
      nothing_focused = nothing_focused || enter_pressed_with_nothing_focused();
    };
    auto page = [&] {
      at.draw();
    };
    ui.frame(page);
    ui.frame(page);
    c.before(*this, at, page);
    // A failed ASSERT inside a case's lambda returns from that lambda only, so the test has to
    // stop itself here.
    if (HasFatalFailure()) {
      return;
    }
    // Getting into the state took clicks and keys of its own; from here on only the Enter counts.
    anywhere = false;
    nothing_focused = false;
    at.body_clicked = false;
    key(ImGuiKey_Enter, page);
    // True in all four cases: the key does reach the dialog, and only the second call tells them
    // apart.
    EXPECT_TRUE(anywhere);
    EXPECT_EQ(nothing_focused, c.with_nothing_focused);
    EXPECT_EQ(at.body_clicked, c.button_clicked);
    EXPECT_TRUE(at.dialog_open);
    EXPECT_FALSE(at.page_clicked);
  }
}

TEST_F(DialogTest, ADisabledPrimaryButtonIsGreyedAndNeitherClickNorKeyRaisesAnything) {
  bool confirm = false;
  Response create;
  Response cancel;
  auto page = [&] {
    show_modal_dialog("admin-password", "Administrator on office", 440, [&] {
      ImGui::BeginDisabled(true);
      create = add_filled_button(NO_ICON, "Continue", PRIMARY_BUTTON);
      ImGui::EndDisabled();
      // Kept once true, so one accidental click in any frame fails the test.
      confirm = confirm || create.clicked;
      ImGui::SameLine();
      cancel = add_filled_button(NO_ICON, "Cancel", SECONDARY_BUTTON);
    });
  };
  ui.frame(page);
  ui.frame(page, 0.5);
  const auto label = ui.find_text("Continue");
  ASSERT_TRUE(label);
  // Only the alpha is compared, as disabling fades the label.
  EXPECT_LT(label->colour.a, ON_ACCENT.a) << "greyed";
  ui.click(centre(create), page);
  // Tab passes over it: from the Cancel button it comes round to Cancel again.
  ui.click(centre(cancel), page);
  key(ImGuiKey_Tab, page);
  // If Tab had stopped on the disabled button, one of these keys would press it.
  for (ImGuiKey_ k : {ImGuiKey_Space, ImGuiKey_Enter}) {
    key(k, page);
  }
  EXPECT_FALSE(create.focused);
  EXPECT_FALSE(confirm);
}

TEST_F(DialogTest, TheFocusIsGivenOnceAndAgainForAnotherItem) {
  // focus_once clears this when it has given the focus, so later frames leave the focus alone.
  bool pending = true;
  // Holds the number of the file the focus was last given for; empty means not given yet.
  std::optional<std::uint64_t> focused_for;
  std::uint64_t file = 1;
  Response keep_both;
  Response replace;
  Response cancel;
  auto page = [&] {
    show_modal_dialog("file-delete", "Delete notes?", 440, [&] {
      keep_both = add_filled_button(NO_ICON, "Delete", DANGER_BUTTON);
      ImGui::SameLine();
      // Applies to the item drawn next. It stands between the two buttons so that Cancel gets the
      // focus and not the one that deletes.
      focus_once(pending);
      cancel = add_filled_button(NO_ICON, "Cancel", SECONDARY_BUTTON);
    });
    // Waits while the first dialog is shown, and must not use up its own focus request for file 1
    // in the meantime.
    show_modal_dialog("file-exists", "This file already exists", 480, [&] {
      focus_once_for(focused_for, file);
      keep_both = add_filled_button(NO_ICON, "Keep both", PRIMARY_BUTTON);
      ImGui::SameLine();
      replace = add_filled_button(NO_ICON, "Replace", SECONDARY_BUTTON);
    });
  };
  // Several frames, because a dialog needs some to open and a requested focus is not there at
  // once.
  for (int i = 0; i < 3; ++i) {
    ui.frame(page);
  }
  EXPECT_FALSE(pending);
  EXPECT_TRUE(cancel.focused);
  bool cancelled = false;
  // The click may be reported at the press or at the release, so both frames are looked at.
  for (bool down : {true, false}) {
    ui.press_key(ImGuiKey_Space, down);
    ui.frame(page);
    cancelled = cancelled || cancel.clicked;
  }
  EXPECT_TRUE(cancelled) << "Space acts on the button given the focus";
  // Moved away, the focus stays where the person put it.
  ui.press_key(ImGuiKey_Tab, true);
  ImGui::SetCurrentContext(ui.context());
  ImGui::GetIO().KeyShift = true;
  ui.frame(page);
  ImGui::GetIO().KeyShift = false;
  ui.press_key(ImGuiKey_Tab, false);
  // focus_once runs again in each of these frames; if it gave the focus again, Cancel would get it
  // back.
  for (int i = 0; i < 3; ++i) {
    ui.frame(page);
  }
  EXPECT_FALSE(cancel.focused);

  // The second dialog, once the first is gone: its focus goes to "Keep both", and again when it
  // shows for another file.
  escape(page);
  auto second = [&] {
    show_modal_dialog("file-exists", "This file already exists", 480, [&] {
      focus_once_for(focused_for, file);
      keep_both = add_filled_button(NO_ICON, "Keep both", PRIMARY_BUTTON);
      ImGui::SameLine();
      replace = add_filled_button(NO_ICON, "Replace", SECONDARY_BUTTON);
    });
  };
  for (int i = 0; i < 3; ++i) {
    ui.frame(second);
  }
  EXPECT_TRUE(keep_both.focused);
  ui.click(centre(replace), second);
  // The file is still 1, the number already stored, so the focus that the click took away is not
  // given back.
  EXPECT_FALSE(keep_both.focused);
  // 2 differs from the stored 1, so the focus is given once more and 2 is stored.
  file = 2;
  for (int i = 0; i < 3; ++i) {
    ui.frame(second);
  }
  EXPECT_TRUE(keep_both.focused);
  EXPECT_EQ(focused_for, std::optional<std::uint64_t>(2));
}

TEST_F(DialogTest, TheErrorBoxShowsItsTextAsItIsInRedOnARedTint) {
  // The percent signs and quotes would come out changed if the text were used as a format string.
  const std::string error = "Could not create \"100% %s\": permission denied";
  float dialog_left = 0;
  auto page = [&] {
    show_modal_dialog("file-name", "New folder", 440, [&] {
      dialog_left = ImGui::GetCursorScreenPos().x;
      show_error_box(error);
    });
  };
  ui.frame(page);
  ui.frame(page, 0.5);
  const auto text = ui.find_text(error);
  ASSERT_TRUE(text);
  EXPECT_EQ(to_string(text->colour), to_string(RED));
  const auto box = ui.bounds_of(shade(RED, TINT));
  ASSERT_TRUE(box);
  // The box fills the body's width of 440, with the text 12 points in from its left edge.
  EXPECT_NEAR(box->max.x - box->min.x, 440, 1);
  EXPECT_NEAR(text->min.x - box->min.x, 12, 1);
  EXPECT_NEAR(box->min.x, dialog_left, 1);
}

TEST_F(DialogTest, OnlyTheDialogAndWhatIsInItReadKeysWhileItIsOpen) {
  bool with_dialog = false;
  bool page_keys = false;
  bool body_keys = false;
  auto page = [&] {
    // Asked before the dialog is drawn in the same frame, so a change shows one frame later; two
    // frames are drawn after each switch.
    page_keys = page_takes_keys();
    if (with_dialog) {
      show_modal_dialog("close-terminals", "Close 2 terminals?", 400,
                        [&] { body_keys = page_takes_keys(); });
    }
  };
  ui.frame(page);
  EXPECT_TRUE(page_keys);
  with_dialog = true;
  ui.frame(page);
  ui.frame(page);
  EXPECT_FALSE(page_keys);
  EXPECT_TRUE(body_keys);
  with_dialog = false;
  ui.frame(page);
  ui.frame(page);
  EXPECT_TRUE(page_keys);
}

// A page that gives its field the keyboard as it first shows, with a dialog over it from the
// same frame on: what is typed reaches neither the field nor the page's button. Without the
// dialog the field takes it.
TEST_F(DialogTest, ThePageUnderADialogGetsNoKeysEvenIfItsFieldAskedForTheFocus) {
  for (bool with_dialog : {true, false}) {
    SCOPED_TRACE(with_dialog ? "with a dialog" : "without");
    ui.frame([] {});
    // Fresh state for each round, as the first one has already used up its focus request.
    bool focus_pending = true;
    std::string ticket = "qvj";
    bool page_clicked = false;
    bool dialog_open = true;
    auto page = [&] {
      focus_once(focus_pending);
      add_text_field(ticket, "");
      page_clicked =
          page_clicked || add_filled_button(NO_ICON, "Join network", PRIMARY_BUTTON).clicked;
      if (with_dialog) {
        dialog_open = show_modal_dialog("leave", "Keep Quorvel running?", 420,
                                        [] { ImGui::TextUnformatted("Body"); });
      }
    };
    // Enough frames for the focus to arrive, so the round without a dialog really has the field
    // ready for typing.
    for (int i = 0; i < 3; ++i) {
      ui.frame(page);
    }
    ImGui::SetCurrentContext(ui.context());
    ImGui::GetIO().AddInputCharacter('x');
    ui.frame(page);
    // Focused from the keyboard, the field holds its text selected: typing replaces it.
    EXPECT_EQ(ticket, with_dialog ? "qvj" : "x");
    if (with_dialog) {
      for (ImGuiKey_ k : {ImGuiKey_Tab, ImGuiKey_Space, ImGuiKey_Enter}) {
        // On the bare page these keys would move from the field to the button and press it, so
        // they cover both of the page's items.
        key(k, page);
      }
      EXPECT_EQ(ticket, "qvj");
      EXPECT_FALSE(page_clicked);
      EXPECT_TRUE(dialog_open);
    }
  }
}

TEST_F(DialogTest, TheSpinnerStandsBesideTheButtonsAsHighAsThemAndKeepsFramesComing) {
  Response cancel;
  ImVec2 spinner_min;
  ImVec2 spinner_max;
  auto page = [&] {
    show_modal_dialog("file-move", "Move notes to", 520, [&] {
      cancel = add_filled_button(NO_ICON, "Cancel", SECONDARY_BUTTON);
      ImGui::SameLine();
      show_dialog_spinner();
      // The spinner is a normal layout item, so its rectangle can be read as the last item's.
      spinner_min = ImGui::GetItemRectMin();
      spinner_max = ImGui::GetItemRectMax();
    });
  };
  ui.frame(page);
  // The second frame is used because opening a dialog asks for a repaint by itself, which would
  // hide a spinner that doesn't.
  const kit::BuiltFrame shown = ui.frame(page);
  EXPECT_TRUE(shown.requests.repaint_now);
  // A square as high as a button, with the same top as Cancel, so the row keeps its height when
  // the spinner appears.
  EXPECT_FLOAT_EQ(spinner_max.y - spinner_min.y, BUTTON_HEIGHT);
  EXPECT_FLOAT_EQ(spinner_max.x - spinner_min.x, BUTTON_HEIGHT);
  EXPECT_FLOAT_EQ(spinner_min.y, cancel.min.y);
  EXPECT_GT(spinner_min.x, cancel.max.x);
}

} // namespace
} // namespace quorvel::desktop::kit
