// The Files page's shortcuts over a frame's events: which presses are taken for which focus,
// filter and folder, what each asks or does to the browser, the events left for the widgets, and
// typing on the list carried into the filter field of a drawn toolbar.

#include "quorvel/desktop/files/shortcuts/files_shortcuts.h"

#include "quorvel/desktop/kit/keyboard_events.h"

#include "quorvel/desktop/testing/headless_ui.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::desktop::files {
namespace {

// The values are arbitrary but must differ from each other and from the 99 that focus_on uses for
// a widget elsewhere.
constexpr ImGuiID LIST_ID = 71;
constexpr ImGuiID FILTER_ID = 72;

constexpr KeyModifiers NONE{};
constexpr KeyModifiers ALT{.alt = true};
// The constants with ctrl set command as well, so that these presses carry both flags together.
constexpr KeyModifiers CTRL{.ctrl = true, .command = true};
constexpr KeyModifiers SHIFT{.shift = true};
constexpr KeyModifiers CTRL_SHIFT{.ctrl = true, .shift = true, .command = true};
constexpr KeyModifiers CTRL_ALT{.alt = true, .ctrl = true, .command = true};

InputEvent press(TerminalKey key, KeyModifiers modifiers = NONE) {
  return input_event::Key{key, modifiers, true};
}

InputEvent release(TerminalKey key, KeyModifiers modifiers = NONE) {
  return input_event::Key{key, modifiers, false};
}

ListedEntry entry(std::string name) {
  return ListedEntry{std::nullopt, name, name, 1, proto::FileKind::File};
}

// Five entries, all visible, the cursor on the second, nothing selected.
FolderBrowser browser_with(bool listed, std::string filter) {
  FolderBrowser browser;
  browser.path = "/srv/logs";
  browser.filter_text = std::move(filter);
  // Without a listing the view stays empty, as it is before a folder's first answer, while the
  // path and the filter are set all the same.
  if (listed) {
    FolderView view;
    for (const char* name : {"a", "b", "c", "d", "e"}) {
      view.entries.push_back(entry(name));
    }
    // Rows and entries coincide in this order, so the numbers expected below can be read as
    // either. The selection holds one flag for each entry.
    view.visible_order = {0, 1, 2, 3, 4};
    view.selected.assign(5, false);
    // The second row leaves room to move both up and down. The anchor is the fixed end of a Shift
    // selection, so it starts on the same row as the cursor.
    view.cursor = 1;
    view.anchor = 1;
    browser.view = std::move(view);
  }
  return browser;
}

enum class Focus { List, Filter, Elsewhere };

// The function under test is told only the list's id. The filter is recognised as a focus with the
// list keys active but another id, and with the keys inactive the focus is elsewhere. Two rows to
// a page make a page step differ from both a single step and a jump to the end.
ShortcutFocus focus_on(Focus focus) {
  return ShortcutFocus{
      .list_keys_active = focus != Focus::Elsewhere,
      .focused_id = focus == Focus::List ? LIST_ID : (focus == Focus::Filter ? FILTER_ID : 99),
      .list_id = LIST_ID,
      .page_rows = 2};
}

// Reads the view without a check, so the browser must have been made with a listing.
std::vector<std::size_t> selected_entries(const FolderBrowser& browser) {
  std::vector<std::size_t> selected;
  for (std::size_t i = 0; i < browser.view->selected.size(); ++i) {
    if (browser.view->selected[i]) {
      selected.push_back(i);
    }
  }
  return selected;
}

// One event and what must come of it. The field taken says whether the event is removed from the
// frame's events, and a null filter_after means that the filter must keep the text it started
// with.
struct ActionCase {
  const char* name;
  InputEvent event;
  Focus focus;
  const char* filter;
  bool listed;
  PageActions asked;
  bool taken;
  bool path_edit = false;
  const char* filter_after = nullptr;
};

// The presses that steer the page, such as history, refresh, hidden entries and the path field,
// are taken with the focus elsewhere and before any listing. Those that act on entries or on the
// filter need the list keys to be active. Releases are left alone in the cases tried.
TEST(FilesShortcuts, EachEventAsksForItsActionOrIsLeftForTheWidgets) {
  using namespace page_action;
  // Modifiers are not matched alike for all keys. Ctrl+Shift+H and Ctrl+Alt+F5 still count, and so
  // does Shift+Backspace, while Alt+Enter, Ctrl+Backspace and Ctrl+F2 are left to the widgets.
  // With text in the filter, Backspace, Delete, Home, End and Ctrl+A belong to the text field, or
  // editing the filter would act on the folder instead.
  const ActionCase cases[] = {
      {"back button",
       input_event::PointerButton{BACK_MOUSE_BUTTON, true, NONE},
       Focus::Elsewhere,
       "",
       false,
       {Back{}},
       true},
      {"forward button",
       input_event::PointerButton{FORWARD_MOUSE_BUTTON, true, NONE},
       Focus::Filter,
       "x",
       true,
       {Forward{}},
       true},
      {"back button released",
       input_event::PointerButton{BACK_MOUSE_BUTTON, false, NONE},
       Focus::List,
       "",
       true,
       {},
       false},
      {"primary button",
       input_event::PointerButton{0, true, NONE},
       Focus::List,
       "",
       true,
       {},
       false},
      {"Alt+Left in the filter",
       press(TerminalKey::ArrowLeft, ALT),
       Focus::Filter,
       "x",
       true,
       {Back{}},
       true},
      {"Alt+Right elsewhere",
       press(TerminalKey::ArrowRight, ALT),
       Focus::Elsewhere,
       "",
       false,
       {Forward{}},
       true},
      {"Alt+Up", press(TerminalKey::ArrowUp, ALT), Focus::List, "", true, {Up{}}, true},
      {"Left alone", press(TerminalKey::ArrowLeft), Focus::List, "", true, {}, false},
      {"Ctrl+H", press(TerminalKey::H, CTRL), Focus::Elsewhere, "", false, {ToggleHidden{}}, true},
      {"Ctrl+Shift+H",
       press(TerminalKey::H, CTRL_SHIFT),
       Focus::List,
       "",
       true,
       {ToggleHidden{}},
       true},
      {"H alone", press(TerminalKey::H), Focus::List, "", true, {}, false},
      {"Ctrl+L", press(TerminalKey::L, CTRL), Focus::Elsewhere, "", false, {}, true, true},
      {"Ctrl+R", press(TerminalKey::R, CTRL), Focus::List, "", true, {Refresh{}}, true},
      {"R alone", press(TerminalKey::R), Focus::List, "", true, {}, false},
      {"F5", press(TerminalKey::F5), Focus::Elsewhere, "", false, {Refresh{}}, true},
      {"Ctrl+Alt+F5", press(TerminalKey::F5, CTRL_ALT), Focus::List, "", true, {Refresh{}}, true},
      {"F5 released", release(TerminalKey::F5), Focus::List, "", true, {}, false},
      {"Escape with a filter",
       press(TerminalKey::Escape),
       Focus::Filter,
       "lo",
       true,
       {Reapply{}},
       true,
       false,
       ""},
      {"Escape before any listing", press(TerminalKey::Escape), Focus::List, "", false, {}, false},
      {"Escape elsewhere",
       press(TerminalKey::Escape),
       Focus::Elsewhere,
       "lo",
       true,
       {},
       false,
       false,
       "lo"},
      {"Backspace, empty filter",
       press(TerminalKey::Backspace),
       Focus::Filter,
       "",
       true,
       {Up{}},
       true},
      {"Backspace deletes from the filter",
       press(TerminalKey::Backspace),
       Focus::Filter,
       "lo",
       true,
       {},
       false,
       false,
       "lo"},
      {"Ctrl+Backspace", press(TerminalKey::Backspace, CTRL), Focus::List, "", true, {}, false},
      {"Shift+Backspace",
       press(TerminalKey::Backspace, SHIFT),
       Focus::List,
       "",
       true,
       {Up{}},
       true},
      {"Enter in the filter",
       press(TerminalKey::Enter),
       Focus::Filter,
       "lo",
       true,
       {OpenSelected{}},
       true},
      {"Alt+Enter", press(TerminalKey::Enter, ALT), Focus::List, "", true, {}, false},
      {"Enter elsewhere", press(TerminalKey::Enter), Focus::Elsewhere, "", true, {}, false},
      {"Delete", press(TerminalKey::Delete), Focus::List, "", true, {Delete{}}, true},
      {"Delete in a filter", press(TerminalKey::Delete), Focus::Filter, "lo", true, {}, false},
      {"Ctrl+Shift+N",
       press(TerminalKey::N, CTRL_SHIFT),
       Focus::List,
       "",
       true,
       {Create{.folder = true}},
       true},
      {"Ctrl+N", press(TerminalKey::N, CTRL), Focus::List, "", true, {}, false},
      {"F2", press(TerminalKey::F2), Focus::List, "", true, {Rename{}}, true},
      {"Ctrl+F2", press(TerminalKey::F2, CTRL), Focus::List, "", true, {}, false},
      {"Tab", press(TerminalKey::Tab), Focus::List, "", true, {}, false},
      {"Space", press(TerminalKey::Space), Focus::List, "", true, {}, false},
      {"Down before any listing", press(TerminalKey::ArrowDown), Focus::List, "", false, {}, false},
      {"Home in a filter", press(TerminalKey::Home), Focus::Filter, "lo", true, {}, false},
      {"End in a filter", press(TerminalKey::End), Focus::Filter, "lo", true, {}, false},
      {"Ctrl+A in a filter", press(TerminalKey::A, CTRL), Focus::Filter, "lo", true, {}, false},
      {"Down elsewhere", press(TerminalKey::ArrowDown), Focus::Elsewhere, "", true, {}, false},
      {"text in the filter", input_event::Text{"q"}, Focus::Filter, "", true, {}, false},
      {"text elsewhere", input_event::Text{"q"}, Focus::Elsewhere, "", true, {}, false},
      {"paste on the list", input_event::Paste{"q"}, Focus::List, "", true, {}, false},
  };
  for (const ActionCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh browser for each case keeps a cleared filter or a moved cursor from reaching the
    // next one.
    FolderBrowser browser = browser_with(c.listed, c.filter);
    PageActions actions;
    // The events are changed in place: what is taken is removed, so an empty list afterwards means
    // that the widgets would not see the press a second time.
    std::vector<InputEvent> events{c.event};
    const ShortcutOutcome outcome =
        take_files_shortcuts(events, focus_on(c.focus), browser, actions);
    EXPECT_EQ(actions, c.asked);
    EXPECT_EQ(events.empty(), c.taken);
    // Ctrl+L shows up here and not among the actions, because opening the path field is left to
    // apply_shortcut_outcome.
    EXPECT_EQ(outcome.start_path_edit, c.path_edit);
    // None of these events may count as typing on the list, not even the text sent to the filter
    // or the paste.
    EXPECT_EQ(outcome.typed, "");
    EXPECT_EQ(browser.filter_text, c.filter_after != nullptr ? c.filter_after : c.filter);
    // The view may be read only where a listing was made.
    if (c.listed) {
      EXPECT_EQ(browser.view->cursor, 1u) << "only the cursor keys move it";
      EXPECT_FALSE(browser.reveal_cursor);
    }
  }
}

struct CursorCase {
  const char* name;
  InputEvent event;
  const char* filter;
  std::size_t cursor;
  std::vector<std::size_t> selected;
  bool reveal;
};

// From row 1, PageDown adds the two rows of a page and lands on 3, while PageUp would reach -1 and
// stops at 0. A plain move selects just the row it reaches. With Shift the selection runs from the
// anchor, so Shift+End gives 1 to 4.
TEST(FilesShortcuts, CursorKeysMoveOverTheListingAndStopAtItsEnds) {
  // Ctrl+A selects all five entries but leaves the cursor on row 1 and asks for no scrolling, as
  // the cursor has not moved. The row with the filter "x" shows that Down works on the list even
  // while the filter has text.
  const CursorCase cases[] = {
      {"Down", press(TerminalKey::ArrowDown), "", 2, {2}, true},
      {"Down in a filter", press(TerminalKey::ArrowDown), "x", 2, {2}, true},
      {"Up", press(TerminalKey::ArrowUp), "", 0, {0}, true},
      {"Ctrl+Up", press(TerminalKey::ArrowUp, CTRL), "", 0, {0}, true},
      {"Shift+Down", press(TerminalKey::ArrowDown, SHIFT), "", 2, {1, 2}, true},
      {"Home", press(TerminalKey::Home), "", 0, {0}, true},
      {"Shift+End", press(TerminalKey::End, SHIFT), "", 4, {1, 2, 3, 4}, true},
      {"End", press(TerminalKey::End), "", 4, {4}, true},
      {"PageDown", press(TerminalKey::PageDown), "", 3, {3}, true},
      {"PageUp stops at the first", press(TerminalKey::PageUp), "", 0, {0}, true},
      {"Ctrl+A", press(TerminalKey::A, CTRL), "", 1, {0, 1, 2, 3, 4}, false},
  };
  for (const CursorCase& c : cases) {
    SCOPED_TRACE(c.name);
    FolderBrowser browser = browser_with(true, c.filter);
    PageActions actions;
    std::vector<InputEvent> events{c.event};
    // The filter has the focus here, so these keys reach the list without leaving the field. Home,
    // End and Ctrl+A are taken only because the filter is empty in their rows.
    take_files_shortcuts(events, focus_on(Focus::Filter), browser, actions);
    EXPECT_TRUE(events.empty());
    EXPECT_TRUE(actions.empty());
    EXPECT_EQ(browser.view->cursor, c.cursor);
    EXPECT_EQ(selected_entries(browser), c.selected);
    EXPECT_EQ(browser.reveal_cursor, c.reveal);
  }
}

// An event is judged by the state the ones before it left, not by the state at the start of the
// frame. That is why two equal presses in this list can end differently: the first Backspace meets
// "lo" and is left to the field, the second meets an empty filter and goes up.
TEST(FilesShortcuts, EventsAreTakenInTheOrderTheyCameAndTheRestKeepTheirs) {
  FolderBrowser browser = browser_with(true, "lo");
  browser.view->selected[3] = true;
  // The flag was set by hand, so the view has to be brought in line with it before the shortcuts
  // look for a selection to clear.
  recount_selection(*browser.view);
  PageActions actions;
  std::vector<InputEvent> events{
      press(TerminalKey::Backspace),  // the filter still has text: the field deletes
      input_event::PointerMove{4, 5}, //
      press(TerminalKey::Escape),     // clears the filter
      release(TerminalKey::Escape),   //
      press(TerminalKey::Escape),     // then the selection
      press(TerminalKey::Backspace),  // now up one folder
      input_event::Text{"z"},         // the filter field's own typing
  };
  take_files_shortcuts(events, focus_on(Focus::Filter), browser, actions);
  // Only the first Escape asks for the list again, because it changed the filter. The second one
  // clears the selection, which needs no action from the page.
  EXPECT_EQ(actions, (PageActions{page_action::Reapply{}, page_action::Up{}}));
  EXPECT_EQ(browser.filter_text, "");
  EXPECT_TRUE(selected_entries(browser).empty());
  // What remains must keep its order, since the widgets read it as the rest of the same frame's
  // input.
  EXPECT_EQ(events,
            (std::vector<InputEvent>{press(TerminalKey::Backspace), input_event::PointerMove{4, 5},
                                     release(TerminalKey::Escape), input_event::Text{"z"}}));
}

// Plain text and text committed by an input method are joined in the order they came, with the
// space kept: "a", "b " and "é" give "ab é". The press of the A key stays in the events, as a
// letter without modifiers is no shortcut, and the list's typing is read from the text events
// alone.
TEST(FilesShortcuts, TextTypedOnTheListIsCollected) {
  FolderBrowser browser = browser_with(true, "");
  PageActions actions;
  std::vector<InputEvent> events{press(TerminalKey::A), input_event::Text{"a"},
                                 input_event::Text{"b "}, input_event::Committed{"\u00e9"}};
  const ShortcutOutcome outcome =
      take_files_shortcuts(events, focus_on(Focus::List), browser, actions);
  EXPECT_EQ(outcome.typed, "ab \u00e9");
  EXPECT_EQ(events, (std::vector<InputEvent>{press(TerminalKey::A)}));
  EXPECT_TRUE(actions.empty());
}

// The count of whole rows is rounded down but is at least one, or PageDown would stand still in a
// low window. Not-a-number needs care of its own, because its comparisons are false and converting
// it to an integer is undefined in C++.
TEST(FilesShortcuts, PageRowsFollowTheHeightLeft) {
  EXPECT_EQ(page_step_rows(0), 1);
  EXPECT_EQ(page_step_rows(63.9f), 1);
  EXPECT_EQ(page_step_rows(200), 3);
  EXPECT_EQ(page_step_rows(-50), 1);
  EXPECT_EQ(page_step_rows(std::numeric_limits<float>::quiet_NaN()), 1);
}

// The real toolbar around the outcome, so that the focus and the cursor are ImGui's own.
class FilesShortcutsTest : public ::testing::Test {
protected:
  void SetUp() override {
    ui_.use_app_style();
    // Outside the window the pointer hovers over nothing and so cannot influence the focus.
    ui_.move_mouse({-100, -100});
  }

  std::function<void()> page() {
    return [this] {
      // ImGui derives a widget's id from the id stack, so the same name has to be pushed in each
      // frame for filter_field_id to stay valid from one frame to the next.
      ImGui::PushID("files-page");
      draw_files_toolbar(ToolbarInput{.path = browser_.path}, fields_, browser_.filter_text,
                         toolbar_actions_);
      ImGui::PopID();
    };
  }

  // A request for the focus is not carried out at once: the field has to be drawn again to take it
  // and to place its cursor, so a few frames pass before typing is tried.
  void settle() {
    for (int i = 0; i < 3; ++i) {
      ui_.frame(page());
    }
  }

  void type(const std::string& text) {
    // GetIO works on the current context, so this fixture's own has to be made current first. The
    // characters are queued and read by the frame that follows.
    ImGui::SetCurrentContext(ui_.context());
    ImGui::GetIO().AddInputCharactersUTF8(text.c_str());
    ui_.frame(page());
  }

  testing::HeadlessUi ui_{{900, 200}};
  FolderBrowser browser_ = browser_with(true, "");
  ToolbarFields fields_;
  // Kept apart from the actions a test passes to apply_shortcut_outcome, so that what the toolbar
  // asks for while it is drawn does not mix with them.
  PageActions toolbar_actions_;
};

TEST_F(FilesShortcutsTest, TypingOnTheListMovesIntoTheFilterFieldWithTheCursorAtItsEnd) {
  // The field's id is known only once the toolbar has been drawn, and without it the typing would
  // be dropped.
  ui_.frame(page());
  ASSERT_TRUE(fields_.filter_field_id);
  PageActions actions;
  apply_shortcut_outcome(ShortcutOutcome{.typed = "abc"}, true, browser_, fields_, actions);
  EXPECT_EQ(browser_.filter_text, "abc");
  EXPECT_EQ(actions, (PageActions{page_action::Reapply{}}));
  // The filter already holds "abc" before the field is focused, so the first characters are not
  // lost while the focus moves. Had the field selected its text on taking the focus, the "d" would
  // replace it and leave just "d".
  settle();
  EXPECT_EQ(kit::keyboard_focus(), *fields_.filter_field_id);
  type("d");
  EXPECT_EQ(browser_.filter_text, "abcd") << "the cursor stood after the c, nothing selected";
}

TEST_F(FilesShortcutsTest, TypingIsDroppedWhenItCannotReachAFilter) {
  ui_.frame(page());
  ASSERT_TRUE(fields_.filter_field_id);
  struct Case {
    const char* name;
    const char* typed;
    bool machine_chosen;
    bool field_drawn;
  };
  for (const Case c :
       {Case{"white space only", " \t ", true, true}, Case{"no machine", "abc", false, true},
        Case{"no filter field yet", "abc", true, false}}) {
    SCOPED_TRACE(c.name);
    // A copy, so that removing the id for one case leaves the fixture's fields whole for the check
    // at the end.
    ToolbarFields fields = fields_;
    if (!c.field_drawn) {
      fields.filter_field_id.reset();
    }
    PageActions actions;
    apply_shortcut_outcome(ShortcutOutcome{.typed = c.typed}, c.machine_chosen, browser_, fields,
                           actions);
    // The browser is shared by the three cases, so text let through by one of them would show
    // here.
    EXPECT_EQ(browser_.filter_text, "");
    EXPECT_TRUE(actions.empty());
  }
  // The frames are needed before the check, as a focus wrongly asked for would only take effect in
  // a later one.
  settle();
  EXPECT_NE(kit::keyboard_focus(), *fields_.filter_field_id);
}

TEST_F(FilesShortcutsTest, CtrlLOpensThePathFieldOnThePanesFolderAllSelected) {
  ui_.frame(page());
  PageActions actions;
  apply_shortcut_outcome(ShortcutOutcome{.start_path_edit = true}, true, browser_, fields_,
                         actions);
  EXPECT_EQ(fields_.path_edit, "/srv/logs");
  // The text is filled in at once, but the field counts as focused only after it has been drawn,
  // so the flag starts out false.
  EXPECT_FALSE(fields_.path_edit_focused);
  EXPECT_TRUE(actions.empty());
  settle();
  type("/tmp");
  EXPECT_EQ(fields_.path_edit, "/tmp") << "the whole path was selected and replaced";
}

} // namespace
} // namespace quorvel::desktop::files
