/*
 * Checks the kit's buttons and menu entries for size, colour, focus ring and response to mouse and
 * keyboard. Each test draws its page repeatedly through a HeadlessUi and keeps the Response of the
 * latest frame, whose rectangle tells where to point next. ImGui reports a mouse click on release,
 * so presses are spread over frames, and a result that lasts one frame is read at once or gathered
 * over several. The ShortcutMenu helper opens a real pop-up, so that closing it can be observed as
 * well.
 */
#include "quorvel/desktop/kit/buttons.h"
#include "quorvel/desktop/kit/fields.h"

#include "quorvel/desktop/kit/fonts.h"
#include "quorvel/desktop/kit/text_layout.h"

#include "quorvel/desktop/testing/headless_ui.h"

#include <imgui_internal.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace quorvel::desktop::kit {
namespace {

using testing::HeadlessUi;

// The colour of the vertices at the middle of the control's top row: the fill.
bool painted_with(const HeadlessUi& ui, Colour colour) {
  // True as soon as one vertex anywhere in the last frame has exactly this colour. A page tested
  // with it should hold nothing else in that colour.
  return !ui.vertices_in(colour).empty();
}

TEST(Buttons, FilledButtonsAreTheirLabelPlus26Wide32HighAnd22MoreWithAnIcon) {
  HeadlessUi ui;
  Response plain;
  Response with_icon;
  float label = 0;
  ui.frame([&] {
    label = measure_text("Copy", BUTTON_FONT).x;
    // ImGui tells items apart by ID, and equal labels in one window would give equal IDs. The
    // pushed scopes keep the two buttons separate.
    ImGui::PushID("plain");
    plain = add_filled_button(NO_ICON, "Copy", SECONDARY_BUTTON);
    ImGui::PopID();
    ImGui::PushID("icon");
    with_icon = add_filled_button(IconKind::Copy, "Copy", SECONDARY_BUTTON);
    ImGui::PopID();
  });
  EXPECT_FLOAT_EQ(plain.max.x - plain.min.x, label + 26);
  EXPECT_FLOAT_EQ(plain.max.y - plain.min.y, 32);
  // 26 for the padding and 22 for the icon make 48.
  EXPECT_FLOAT_EQ(with_icon.max.x - with_icon.min.x, label + 48);
  EXPECT_FLOAT_EQ(with_icon.max.y - with_icon.min.y, 32);
  std::vector<float> lefts;
  for (const auto& drawn : ui.texts()) {
    if (drawn.text == "Copy") {
      lefts.push_back(drawn.min.x);
    }
  }
  ASSERT_EQ(lefts.size(), 2u);
  // The label begins after half of the 26, at 13; an icon moves it by 22 to 35. The plain button
  // is drawn first, so its text is the first one found.
  EXPECT_NEAR(lefts[0], plain.min.x + 13, 0.01);
  EXPECT_NEAR(lefts[1], with_icon.min.x + 35, 0.01);
}

TEST(Buttons, EachStyleHasItsColoursAtRestHoveredAndDisabled) {
  struct Case {
    const char* name;
    ButtonStyle style;
    Colour rest_fill;
    Colour hovered_fill;
  };
  const Case cases[] = {
      {"secondary", SECONDARY_BUTTON, SURFACE, {60, 64, 75, 255}},
      {"primary", PRIMARY_BUTTON, ACCENT, {113, 228, 200, 255}},
      {"danger", DANGER_BUTTON, {34, 18, 19, 36}, lighten({34, 18, 19, 36})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeadlessUi ui;
    Response response;
    bool disabled = false;
    auto page = [&] {
      // BeginDisabled needs its EndDisabled even when the flag is false, so both are called in
      // each frame.
      ImGui::BeginDisabled(disabled);
      response = add_filled_button(IconKind::Plus, "Add rule", c.style);
      ImGui::EndDisabled();
    };
    ui.move_mouse({-100, -100});
    ui.frame(page);
    ui.frame(page);
    EXPECT_TRUE(painted_with(ui, c.rest_fill)) << to_string(c.rest_fill);
    EXPECT_TRUE(painted_with(ui, c.style.outline));
    auto label = ui.find_text("Add rule");
    ASSERT_TRUE(label);
    EXPECT_EQ(to_string(label->colour), to_string(c.style.text));
    EXPECT_FLOAT_EQ(label->min.x, response.min.x + 35);

    // Hovered and pressed: the lightened fill, the same text.
    ui.move_mouse({response.min.x + 5, response.min.y + 5});
    ui.frame(page);
    EXPECT_TRUE(painted_with(ui, c.hovered_fill)) << to_string(c.hovered_fill);
    // Where the outline has the same colour as the resting fill, that colour stays on screen while
    // hovered, so its absence can be checked only for the other styles.
    if (c.rest_fill != c.style.outline) {
      EXPECT_FALSE(painted_with(ui, c.rest_fill));
    }
    ui.press_mouse(true);
    ui.frame(page);
    EXPECT_TRUE(painted_with(ui, c.hovered_fill));
    EXPECT_EQ(to_string(ui.find_text("Add rule")->colour), to_string(c.style.text));
    ui.press_mouse(false);
    ui.frame(page);
    // The response is overwritten by each frame, so the click has to be read right after the frame
    // with the release.
    EXPECT_TRUE(response.clicked);

    // Disabled: PANEL, BORDER and MUTED × 0.75 whatever the style, and no click.
    disabled = true;
    // The pointer is still over the button from the steps before, so a full press and release now
    // tests the disabled state and not a missed target.
    ui.frame(page);
    ui.press_mouse(true);
    ui.frame(page);
    ui.press_mouse(false);
    ui.frame(page);
    EXPECT_FALSE(response.clicked);
    EXPECT_TRUE(painted_with(ui, PANEL));
    EXPECT_TRUE(painted_with(ui, BORDER));
    EXPECT_EQ(to_string(ui.find_text("Add rule")->colour), to_string(shade(MUTED, DISABLED_LABEL)));
    // The pointer rests on the button, yet a disabled one must not lighten.
    EXPECT_FALSE(painted_with(ui, c.hovered_fill));
  }
}

TEST(Buttons, DisabledMenuEntriesAndIconButtonsReportNoClick) {
  HeadlessUi ui;
  Response entry;
  Response icon;
  bool disabled = true;
  auto page = [&] {
    ImGui::BeginDisabled(disabled);
    entry = add_menu_item(IconKind::Trash, "Remove person", RED);
    icon = add_icon_button(IconKind::Refresh, "Look again");
    ImGui::EndDisabled();
  };
  ui.frame(page);
  ui.click({entry.min.x + 40, entry.min.y + 10}, page);
  EXPECT_FALSE(entry.clicked);
  // The entry was given RED, but while disabled it drops its own colour for the muted one.
  EXPECT_EQ(to_string(ui.find_text("Remove person")->colour), to_string(shade(MUTED, HALF)));
  ui.click({icon.min.x + 10, icon.min.y + 10}, page);
  EXPECT_FALSE(icon.clicked);
  // The icon in MUTED × 0.4.
  EXPECT_TRUE(painted_with(ui, shade(MUTED, DISABLED_ICON)));

  disabled = false;
  ui.click({entry.min.x + 40, entry.min.y + 10}, page);
  // `entry` holds the last frame drawn by click(), which is the one that reports the click.
  EXPECT_TRUE(entry.clicked);
  EXPECT_EQ(to_string(ui.find_text("Remove person")->colour), to_string(RED));
  ui.click({icon.min.x + 10, icon.min.y + 10}, page);
  EXPECT_TRUE(icon.clicked);
  EXPECT_TRUE(painted_with(ui, TEXT));
}

TEST(Buttons, AMenuEntryIsAtLeastItsLabelPlus50AndTakesAWideMenu) {
  HeadlessUi ui;
  Response narrow;
  Response wide;
  float label = 0;
  ui.frame([&] {
    label = measure_text("Copy name", BODY_FONT).x;
    // 40 points are too few for the label plus 50, so the entry must keep its least width and run
    // past the child window.
    ImGui::BeginChild("narrow", ImVec2(40, 100));
    narrow = add_menu_item(IconKind::Copy, "Copy name", TEXT);
    ImGui::EndChild();
    ImGui::BeginChild("wide", ImVec2(500, 100));
    wide = add_menu_item(IconKind::Copy, "Copy name", TEXT);
    ImGui::EndChild();
  });
  EXPECT_FLOAT_EQ(narrow.max.x - narrow.min.x, label + 50);
  // The bound is looser than the 500 of the child, to leave room for its padding.
  EXPECT_GT(wide.max.x - wide.min.x, 400);
  EXPECT_FLOAT_EQ(wide.max.y - wide.min.y, 32);
}

TEST(Buttons, TheFocusRingIs2OutsideWithRadius9WhileTheWindowHasTheFocus) {
  HeadlessUi ui;
  Response response;
  auto page = [&] {
    response = add_icon_button(IconKind::Search, "Find in output");
  };
  ui.frame(page);
  // Keyboard focus on the button, as after Tab.
  ImGui::SetCurrentContext(ui.context());
  ImGuiContext& g = *GImGui;
  // Sets ImGui's navigation state directly. It needs the ID from an earlier frame, and it is
  // repeated before each checked frame so that each one starts with the focus on the button.
  auto focus = [&] {
    g.NavId = response.id;
    g.NavWindow = ImGui::FindWindowByName("page");
    g.NavDisableHighlight = false;
  };
  focus();
  ui.frame(page);
  focus();
  ui.frame(page);
  EXPECT_TRUE(response.focused);
  auto ring = ui.bounds_of(ACCENT);
  ASSERT_TRUE(ring);
  // The 2-wide ring lies in the rect grown by 2: its outer edge there, its inner edge on the
  // button.
  EXPECT_NEAR(ring->min.x, response.min.x - 2, 0.01);
  EXPECT_NEAR(ring->min.y, response.min.y - 2, 0.01);
  EXPECT_NEAR(ring->max.x, response.max.x + 2, 0.01);
  EXPECT_NEAR(ring->max.y, response.max.y + 2, 0.01);
  // Corner radius 9 on the ring's outer edge: its straight top edge starts 9 in from the
  // corner.
  float top_left_most = 1e9;
  for (const ImDrawVert& v : ui.vertices_in(ACCENT)) {
    // Of the ring's vertices, take those on its top edge and keep the leftmost: the point where
    // the corner arc meets the straight line. That is 2 left of the button plus 9, so 7 to the
    // right of the button's left edge.
    if (std::abs(v.pos.y - (response.min.y - 2)) < 0.01) {
      top_left_most = std::min(top_left_most, v.pos.x);
    }
  }
  EXPECT_NEAR(top_left_most, response.min.x - 2 + 9, 0.5);
  // The hover background shows for the focused control too.
  EXPECT_FALSE(ui.vertices_in(SURFACE).empty());

  // Another program has the focus: no ring.
  ui.kit().set_window_focused(false);
  focus();
  ui.frame(page);
  EXPECT_FALSE(response.focused);
  EXPECT_FALSE(ui.bounds_of(ACCENT));
}

TEST(Buttons, TabFromAFieldReachesTheNextButtonWhichShowsItsFocusAndTakesSpaceAndEnter) {
  HeadlessUi ui;
  std::string text = "hello";
  Response field;
  Response join;
  Response later;
  auto page = [&] {
    field = add_text_field(text, "");
    join = add_filled_button(NO_ICON, "Join network", PRIMARY_BUTTON);
    later = add_filled_button(NO_ICON, "Later", SECONDARY_BUTTON);
  };
  ui.frame(page);
  ui.click(ImVec2((field.min.x + field.max.x) / 2, (field.min.y + field.max.y) / 2), page);
  ASSERT_TRUE(field.focused);
  // Each key is held over a frame, then let go; whether a button was clicked meanwhile.
  const auto press = [&](ImGuiKey_ key) {
    bool clicked = false;
    for (bool down : {true, false, false}) {
      ui.press_key(key, down);
      ui.frame(page);
      clicked = clicked || join.clicked || later.clicked;
    }
    return clicked;
  };
  // The focused button shows its ring, 2 outside it.
  const auto ring_around = [&](const Response& button) {
    // The primary button is filled with ACCENT too, but its fill lies inside the ring, so the
    // outer bounds are still those of the ring.
    const auto ring = ui.bounds_of(ACCENT);
    return ring && std::abs(ring->min.x - (button.min.x - 2)) < 0.01f &&
           std::abs(ring->max.x - (button.max.x + 2)) < 0.01f;
  };
  // Tab moves the focus without clicking anything.
  EXPECT_FALSE(press(ImGuiKey_Tab));
  EXPECT_TRUE(join.focused);
  EXPECT_TRUE(ring_around(join));
  for (ImGuiKey_ key : {ImGuiKey_Space, ImGuiKey_Enter, ImGuiKey_KeyPadEnter}) {
    SCOPED_TRACE(key);
    EXPECT_TRUE(press(key));
    // Acting on a key leaves the focus in place, so the next key reaches the same button without
    // another Tab.
    EXPECT_TRUE(join.focused);
  }
  EXPECT_FALSE(later.focused);
  EXPECT_FALSE(field.focused);
  // Had the field kept the keyboard, the Space above would have been typed into it.
  EXPECT_EQ(text, "hello");
}

TEST(Buttons, AccentTextButtonsAreTheirTextPlus12By8) {
  HeadlessUi ui;
  Response response;
  ImVec2 size;
  ui.frame([&] {
    size = measure_text("Add one by ID instead", ACCENT_TEXT_FONT);
    response = add_accent_text_button("Add one by ID instead");
  });
  EXPECT_FLOAT_EQ(response.max.x - response.min.x, size.x + 12);
  EXPECT_FLOAT_EQ(response.max.y - response.min.y, size.y + 8);
  auto drawn = ui.find_text("Add one by ID instead");
  ASSERT_TRUE(drawn);
  EXPECT_EQ(to_string(drawn->colour), to_string(ACCENT));
  // Half of the 12 stands on the left of the text.
  EXPECT_FLOAT_EQ(drawn->min.x, response.min.x + 6);
  // No fill at rest.
  EXPECT_TRUE(ui.vertices_in(SURFACE).empty());
}

TEST(MenuEntryWithShortcut, TheLabelStandsLeftAndTheShortcutInMutedAtTheRightEnd) {
  HeadlessUi ui;
  Response narrow;
  Response wide;
  float least = 0;
  ui.frame([&] {
    // The least width: 12 at each end and a gap of 24 between label and shortcut.
    least = 12 + measure_text("Split right", BODY_FONT).x + 24 +
            measure_text("Ctrl+Shift+D", BODY_FONT).x + 12;
    ImGui::BeginChild("narrow", ImVec2(60, 100));
    narrow = add_button_with_shortcut("Split right", "Ctrl+Shift+D");
    ImGui::EndChild();
    ImGui::BeginChild("wide", ImVec2(500, 100));
    wide = add_button_with_shortcut("Split right", "Ctrl+Shift+D");
    ImGui::EndChild();
  });
  EXPECT_FLOAT_EQ(narrow.max.x - narrow.min.x, least);
  EXPECT_GT(wide.max.x - wide.min.x, 400);
  EXPECT_FLOAT_EQ(wide.max.y - wide.min.y, 32);
  // The narrow one is clipped by its menu; the wide one shows both texts.
  const auto label = ui.find_texts("Split right").back();
  const auto shortcut = ui.find_texts("Ctrl+Shift+D").back();
  EXPECT_EQ(to_string(label.colour), to_string(TEXT));
  EXPECT_EQ(to_string(shortcut.colour), to_string(MUTED));
  EXPECT_NEAR(label.min.x, wide.min.x + 12, 0.01);
  EXPECT_NEAR(shortcut.max.x, wide.max.x - 12, 1.0);
}

// The terminal pane's menu as a pop-up of two entries, the second one disabled.
struct ShortcutMenu {
  bool paste_enabled = false;
  bool copied = false;
  bool pasted = false;
  Response copy;
  Response paste;

  // Whether the menu was open in the last frame.
  bool shown = false;
  // Whether the next frame opens the menu, as the pane's right click does.
  bool open_now = true;

  // Call once per frame. EndPopup belongs only to a BeginPopup that returned true. While the menu
  // is closed, `copied`, `pasted` and both responses keep the values of the last frame in which it
  // was open.
  void draw() {
    shown = ImGui::BeginPopup("terminal-menu");
    if (shown) {
      copied = menu_entry_with_shortcut(true, "Copy", "Ctrl+Shift+C");
      copy = last_entry();
      pasted = menu_entry_with_shortcut(paste_enabled, "Paste", "Ctrl+Shift+V");
      paste = last_entry();
      ImGui::EndPopup();
    }
  }

  // The page of a test: the menu opened on the first frame and drawn on every one.
  void draw_opened() {
    // Opened once only: opening it in each frame would bring the menu straight back after a click
    // has closed it.
    if (open_now) {
      ImGui::OpenPopup("terminal-menu");
      open_now = false;
    }
    draw();
  }

  // Reads the item ImGui handled last, so it must directly follow the entry it describes. Only the
  // ID and the rectangle are filled in; `clicked` and the rest keep their defaults.
  static Response last_entry() {
    Response response;
    response.id = ImGui::GetItemID();
    response.min = ImGui::GetItemRectMin();
    response.max = ImGui::GetItemRectMax();
    return response;
  }
};

TEST(MenuEntryWithShortcut, ADisabledEntryKeepsItsMenuOpenAndAClickedOneClosesIt) {
  HeadlessUi ui;
  ShortcutMenu menu;
  auto page = [&] {
    menu.draw_opened();
  };
  // ImGui hides a new pop-up that sizes itself while it measures the content in the first frame,
  // so the second one is needed to see it.
  ui.frame(page);
  ui.frame(page);
  ASSERT_TRUE(menu.shown);
  auto drawn = ui.find_text("Paste");
  ASSERT_TRUE(drawn);
  EXPECT_EQ(to_string(drawn->colour), to_string(shade(MUTED, HALF)));
  EXPECT_EQ(to_string(ui.find_text("Ctrl+Shift+V")->colour), to_string(shade(MUTED, HALF)));

  bool any_paste = false;
  // The first frame hovers, the second presses and the third releases. The result is gathered over
  // all three.
  for (int frame = 0; frame < 3; ++frame) {
    const ImVec2 at(menu.paste.min.x + 20, menu.paste.min.y + 10);
    ui.move_mouse(at);
    ui.press_mouse(frame == 1);
    ui.frame(page);
    any_paste = any_paste || menu.pasted;
  }
  EXPECT_FALSE(any_paste);
  EXPECT_TRUE(menu.shown);

  bool any_copy = false;
  for (int frame = 0; frame < 3; ++frame) {
    ui.move_mouse({menu.copy.min.x + 20, menu.copy.min.y + 10});
    ui.press_mouse(frame == 1);
    ui.frame(page);
    any_copy = any_copy || menu.copied;
  }
  EXPECT_TRUE(any_copy);
  // `shown` is set before the entries are drawn, so a menu closed by its entry reports this in the
  // following frame.
  ui.frame(page);
  EXPECT_FALSE(menu.shown);
  EXPECT_FALSE(ui.find_text("Copy"));
}

TEST(MenuEntryWithShortcut, EnterOnTheFocusedEntryActsAsAClick) {
  HeadlessUi ui;
  ShortcutMenu menu;
  menu.paste_enabled = true;
  auto page = [&] {
    menu.draw_opened();
  };
  ui.frame(page);
  ui.frame(page);
  ImGui::SetCurrentContext(ui.context());
  ImGuiContext& g = *GImGui;
  // The pop-up is a window of its own. Navigation has to name that window, not the page, or Enter
  // would not reach the entry.
  ImGuiWindow* popup = g.OpenPopupStack.empty() ? nullptr : g.OpenPopupStack.back().Window;
  ASSERT_NE(popup, nullptr);
  g.NavId = menu.paste.id;
  g.NavWindow = popup;
  g.NavDisableHighlight = false;
  bool any_paste = false;
  bool any_copy = false;
  // Enter is held for one frame, and the two after it let the menu close before `shown` is
  // checked.
  for (bool down : {true, false, false}) {
    ui.press_key(ImGuiKey_Enter, down);
    ui.frame(page);
    any_paste = any_paste || menu.pasted;
    any_copy = any_copy || menu.copied;
  }
  EXPECT_TRUE(any_paste);
  EXPECT_FALSE(any_copy);
  EXPECT_FALSE(menu.shown);
}

TEST(MenuEntryWithShortcut, AnEntryOfASubmenuClosesOnlyTheSubmenu) {
  HeadlessUi ui;
  bool open_now = true;
  bool split = false;
  bool shown = false;
  Response more;
  auto page = [&] {
    if (open_now) {
      ImGui::OpenPopup("pane-menu");
      open_now = false;
    }
    shown = ImGui::BeginPopup("pane-menu");
    if (shown) {
      menu_entry_with_shortcut(true, "Copy", "Ctrl+Shift+C");
      if (ImGui::BeginMenu("Split")) {
        // The call stands to the left of the ||, so the entry is drawn in each frame the submenu
        // is open. With `split` first, it would vanish once it had been clicked.
        split = menu_entry_with_shortcut(true, "Split down", "Ctrl+Shift+E") || split;
        ImGui::EndMenu();
      }
      // Taken outside the inner if, so the place of "Split" is known while its submenu is still
      // closed.
      more = ShortcutMenu::last_entry();
      ImGui::EndPopup();
    }
  };
  ui.frame(page);
  ui.frame(page);
  ASSERT_TRUE(shown);
  // Over "Split" its submenu opens.
  for (int frame = 0; frame < 4 && !ui.find_text("Split down"); ++frame) {
    ui.move_mouse({more.min.x + 10, (more.min.y + more.max.y) / 2});
    ui.frame(page);
  }
  ASSERT_TRUE(ui.find_text("Split down"));
  const auto entry = ui.find_text("Split down");
  for (int frame = 0; frame < 3; ++frame) {
    ui.move_mouse({entry->min.x + 2, entry->min.y + 2});
    ui.press_mouse(frame == 1);
    ui.frame(page);
  }
  EXPECT_TRUE(split);
  // Moves the pointer away, so that hovering "Split" cannot open the submenu again before the
  // checks.
  ui.move_mouse({-100, -100});
  ui.frame(page);
  EXPECT_TRUE(shown);
  EXPECT_FALSE(ui.find_text("Split down"));
  EXPECT_TRUE(ui.find_text("Copy"));
}

} // namespace
} // namespace quorvel::desktop::kit
