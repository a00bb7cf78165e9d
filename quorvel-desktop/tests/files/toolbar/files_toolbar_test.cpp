// The Files toolbar drawn headless: which buttons take a click for which folder and history,
// their tooltips, the typed path from the first click to Enter or Escape, the filter field, the
// hidden-entries toggle and the administrator toggle.

#include "quorvel/desktop/files/toolbar/files_toolbar.h"

#include "quorvel/desktop/kit/fields.h"
#include "quorvel/desktop/kit/palette.h"

#include "quorvel/desktop/testing/headless_ui.h"

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel::desktop::files {
namespace {

using testing::HeadlessUi;

// A load with a valid but empty result. An awaitable does not start by itself: its body runs only
// when an executor is run, which lets a test hold a load as pending.
boost::asio::awaitable<base::Result<ListingOutcome>> never_listed() {
  co_return ListingOutcome{Listing{}};
}

class FilesToolbarTest : public ::testing::Test {
protected:
  void SetUp() override {
    ui_.use_app_style();
    away();
  }

  void away() { ui_.move_mouse({-100, -100}); }

  std::function<void()> page() {
    return [this] {
      ImGui::PushID("files-page");
      // Taken just before the toolbar is drawn, this is its top left corner. The positions clicked
      // below are counted from it, so a frame must be drawn before they are used.
      row_ = ImGui::GetCursorScreenPos();
      draw_files_toolbar(input_, fields_, filter_, actions_);
      ImGui::PopID();
    };
  }

  // The middle of the toolbar's button at `index`, counted from Back.
  ImVec2 button(int index) const { return {row_.x + index * 30.0f + 14, row_.y + 16}; }

  // The tooltip shown while the pointer rests on `at`.
  std::vector<std::string> tooltips_at(ImVec2 at) {
    // The first frame lets the toolbar notice the pointer and the second draws what the hover
    // brings up. The list holds all texts of that frame and not the tooltip alone, so callers
    // search it for the one they want.
    ui_.move_mouse(at);
    ui_.frame(page());
    ui_.frame(page());
    std::vector<std::string> texts;
    for (const testing::DrawnText& text : ui_.texts()) {
      texts.push_back(text.text);
    }
    // The pointer is moved off again so that the next frame starts without a hover.
    away();
    return texts;
  }

  void type(const std::string& text) {
    ImGui::SetCurrentContext(ui_.context());
    ImGui::GetIO().AddInputCharactersUTF8(text.c_str());
    ui_.frame(page());
  }

  HeadlessUi ui_{{900, 200}};
  ImVec2 row_;
  ToolbarInput input_{.path = "/var/log"};
  ToolbarFields fields_;
  std::string filter_;
  PageActions actions_;
};

// Back and Forward follow the history flags, and Up follows the path alone: it is off at "~", at
// "/", at a drive's root and at a share's root, even when the share is written without its closing
// backslash. Refresh works for all five.
TEST_F(FilesToolbarTest, TheHistoryAndFolderButtonsTakeAClickOnlyWhereTheyCanGo) {
  struct Case {
    const char* name;
    std::string path;
    bool back;
    bool forward;
    PageActions want;
  };
  const std::vector<Case> cases{
      {"a new pane at its home folder", "~", false, false, {page_action::Refresh{}}},
      {"the Unix root", "/", false, false, {page_action::Refresh{}}},
      {"a drive's root", "C:\\", false, true, {page_action::Forward{}, page_action::Refresh{}}},
      {"a share's root",
       "\\\\srv\\share",
       true,
       false,
       {page_action::Back{}, page_action::Refresh{}}},
      {"after one step into a folder",
       "/var/log",
       true,
       false,
       {page_action::Back{}, page_action::Up{}, page_action::Refresh{}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    input_.path = c.path;
    input_.can_go_back = c.back;
    input_.can_go_forward = c.forward;
    actions_.clear();
    // Drawn once before the clicks so that the buttons already reflect this case's folder and
    // history.
    ui_.frame(page());
    // The buttons are clicked from left to right, at 14, 44, 74 and 104 points from the row's
    // start. The actions therefore come in that order, and a button that is off simply leaves a
    // gap.
    for (int index = 0; index < 4; ++index) {
      ui_.click(button(index), page());
    }
    EXPECT_EQ(actions_, c.want);
  }
}

TEST_F(FilesToolbarTest, EachControlNamesWhatItDoesAndItsShortcut) {
  input_.show_admin_toggle = true;
  ui_.frame(page());
  const std::vector<std::pair<int, std::string>> buttons{
      {0, "Back (Alt+Left)"},
      {1, "Forward (Alt+Right)"},
      {2, "Up one folder (Backspace)"},
      {3, "Refresh (F5)"},
  };
  for (const auto& [index, tooltip] : buttons) {
    SCOPED_TRACE(tooltip);
    const std::vector<std::string> texts = tooltips_at(button(index));
    EXPECT_NE(std::ranges::find(texts, tooltip), texts.end());
  }
  const auto hint = ui_.find_text("Type to filter");
  ASSERT_TRUE(hint);
  // The hint marks the start of the filter field, so 40 points to its left lies in the free part
  // of the path area, past the crumbs of this short path.
  const std::vector<std::string> over_area = tooltips_at({hint->min.x - 40, row_.y + 16});
  EXPECT_NE(std::ranges::find(over_area, "Click to type a path (Ctrl+L)"), over_area.end());
}

TEST_F(FilesToolbarTest, ClickingThePathAreaSelectsThePathSoThatTypingReplacesIt) {
  ui_.frame(page());
  const auto hint = ui_.find_text("Type to filter");
  ASSERT_TRUE(hint);
  // Right of the crumbs, inside the area.
  const ImVec2 area{hint->min.x - 40, row_.y + 16};
  ui_.click(area, page());
  ASSERT_TRUE(fields_.path_edit);
  EXPECT_EQ(*fields_.path_edit, "/var/log");
  // The click only opens the field. It needs further frames to take the focus and select its text,
  // and typing before that would be lost or added to the old path.
  ui_.frame(page());
  ui_.frame(page());
  ui_.frame(page());
  EXPECT_TRUE(fields_.path_edit_focused);
  type("..");
  EXPECT_EQ(*fields_.path_edit, "..");
  EXPECT_TRUE(actions_.empty());
  ui_.tap_key(ImGuiKey_Enter, page());
  // The text is passed on as typed. The toolbar does not work out what ".." means for the current
  // folder.
  EXPECT_EQ(actions_, (PageActions{page_action::GoToTyped{".."}}));
  EXPECT_FALSE(fields_.path_edit);
  ui_.frame(page());
  EXPECT_TRUE(ui_.find_text("log")) << "the trail is back";

  // Escape leaves the folder as it was.
  actions_.clear();
  ui_.click(area, page());
  ui_.frame(page());
  ui_.frame(page());
  ui_.frame(page());
  type("/etc");
  ui_.tap_key(ImGuiKey_Escape, page());
  EXPECT_TRUE(actions_.empty());
  EXPECT_FALSE(fields_.path_edit);

  // Enter on an emptied field asks for the folder on show again.
  ui_.click(area, page());
  ui_.frame(page());
  ui_.frame(page());
  ui_.frame(page());
  // The whole path is selected at this point, so one Delete empties the field. The Enter key of
  // the number pad must confirm like the main one, and the empty text is still sent rather than
  // treated as a cancelled edit.
  ui_.tap_key(ImGuiKey_Delete, page());
  ui_.tap_key(ImGuiKey_KeyPadEnter, page());
  EXPECT_EQ(actions_, (PageActions{page_action::GoToTyped{""}}));
}

// The request depends on the text having changed in that frame and not on the number of
// characters: "re" arrives in one frame and asks once. Nothing clears the actions in between, so
// the later "p" brings the total to two.
TEST_F(FilesToolbarTest, TheFilterAsksForTheListAgainInEachFrameItsTextChanged) {
  ui_.frame(page());
  ASSERT_TRUE(fields_.filter_field_id);
  ASSERT_TRUE(ui_.click_text("Type to filter", page()));
  type("re");
  EXPECT_EQ(filter_, "re");
  EXPECT_EQ(actions_, (PageActions{page_action::Reapply{}}));
  ui_.frame(page());
  ui_.frame(page());
  EXPECT_EQ(actions_.size(), 1u) << "frames without a change ask for nothing";
  type("p");
  EXPECT_EQ(actions_, (PageActions{page_action::Reapply{}, page_action::Reapply{}}));
}

TEST_F(FilesToolbarTest, AFocusedFieldTakesTypingWhereItsCursorWasPut) {
  // Positions count characters: the cursor after "é" is one character, not two bytes.
  filter_ = "caf\u00e9";
  ui_.frame(page());
  ASSERT_TRUE(fields_.filter_field_id);
  // With false the cursor goes behind the last character, and with true, further down, the whole
  // text is selected. That is why "s" is added to "café" while "x" replaces all of "cafés".
  kit::focus_text_field(*fields_.filter_field_id, filter_, false);
  ui_.frame(page());
  ui_.frame(page());
  ui_.frame(page());
  type("s");
  EXPECT_EQ(filter_, "caf\u00e9s");

  kit::focus_text_field(*fields_.filter_field_id, filter_, true);
  ui_.frame(page());
  ui_.frame(page());
  ui_.frame(page());
  type("x");
  EXPECT_EQ(filter_, "x");
}

// The tooltip names what a click would do and not the present state, so it reads "Show" while the
// entries are hidden. A click only asks for the change, and the input stays as the test set it.
TEST_F(FilesToolbarTest, TheHiddenEntriesToggleSaysWhatItWillDo) {
  for (const bool shown : {false, true}) {
    SCOPED_TRACE(shown);
    input_.show_hidden = shown;
    actions_.clear();
    ui_.frame(page());
    const auto hint = ui_.find_text("Type to filter");
    ASSERT_TRUE(hint);
    // The toggle sits after the filter; find it by its tooltip left to right.
    const std::string want = shown ? "Hide hidden files (Ctrl+H)" : "Show hidden files (Ctrl+H)";
    bool found = false;
    // Steps of 10 points are narrower than the button, so the scan cannot pass over it. It ends at
    // the first match, as a second click would add a second action.
    for (float x = hint->min.x; x < 900 && !found; x += 10) {
      const std::vector<std::string> at = tooltips_at({x, row_.y + 16});
      if (std::ranges::find(at, want) != at.end()) {
        found = true;
        ui_.click({x, row_.y + 16}, page());
      }
    }
    EXPECT_TRUE(found);
    EXPECT_EQ(actions_, (PageActions{page_action::ToggleHidden{}}));
  }
}

// The toggle is there if the mode is possible or already on, so that a mode once entered can be
// left even where it is no longer offered. While the machine is offline or a folder loads it stays
// visible with its tooltip, but a click does nothing.
TEST_F(FilesToolbarTest, TheAdministratorToggleShowsWhereItAppliesAndWhileTheModeIsOn) {
  struct Case {
    const char* name;
    bool admin_possible;
    bool admin_on;
    bool online;
    bool loading;
    bool shown;
    PageActions want;
  };
  const std::vector<Case> cases{
      {"a machine without administrator mode", false, false, true, false, false, {}},
      {"a machine that allows it", true, false, true, false, true, {page_action::AdminMode{true}}},
      {"on, where the entry no longer allows it",
       false,
       true,
       true,
       false,
       true,
       {page_action::AdminMode{false}}},
      {"on, while the machine is offline", false, true, false, false, true, {}},
      {"while a folder loads", true, false, true, true, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Never run, the load stays pending; it outlives the browser that holds the load's task.
    boost::asio::io_context io;
    FolderBrowser browser;
    browser.path = "/srv";
    if (c.admin_on) {
      // It is the presence of a password in the target that makes the mode count as on.
      browser.target.admin_password = "hunter2";
    }
    if (c.loading) {
      // A load that is held here is what toolbar_input takes as loading. The context is not run,
      // so it cannot finish during the test.
      browser.pending_load =
          start_typed_action<ListingOutcome>(io.get_executor(), never_listed(), [] {});
    }
    input_ = toolbar_input(browser, false, c.admin_possible, c.online);
    actions_.clear();
    ui_.frame(page());
    const std::string tooltip = c.admin_on ? "Stop being administrator" : "Open as administrator";
    // An estimate of the last button's middle, 864 points from the row's start. The scan begins 40
    // points before it and moves by 7, so the exact place does not matter.
    const ImVec2 last{row_.x + 900 - 16 - 6 - 14, row_.y + 16};
    bool found = false;
    for (float x = last.x - 40; x < 900 && !found; x += 7) {
      const std::vector<std::string> at = tooltips_at({x, last.y});
      if (std::ranges::find(at, tooltip) != at.end()) {
        found = true;
        // The search has moved the pointer away, so another frame draws the toggle at rest. The
        // amber must come from the mode being on and not from a hover.
        ui_.frame(page());
        EXPECT_EQ(ui_.bounds_of(kit::AMBER).has_value(), c.admin_on);
        ui_.click({x, last.y}, page());
      }
    }
    EXPECT_EQ(found, c.shown);
    EXPECT_EQ(actions_, c.want);
  }
}

TEST_F(FilesToolbarTest, ANarrowWindowKeepsTheFilterItsLeastWidth) {
  HeadlessUi narrow{{420, 200}};
  narrow.use_app_style();
  narrow.move_mouse({-100, -100});
  const auto draw = [this] {
    row_ = ImGui::GetCursorScreenPos();
    draw_files_toolbar(input_, fields_, filter_, actions_);
  };
  narrow.frame(draw);
  const auto hint = narrow.find_text("Type to filter");
  ASSERT_TRUE(hint);
  // The hint stands 10 points into its field, and the hidden toggle 4 points after the field.
  const float toggle_middle = hint->min.x - 10 + 130 + 4 + 14;
  narrow.click({toggle_middle, row_.y + 16}, draw);
  EXPECT_EQ(actions_, (PageActions{page_action::ToggleHidden{}}));
}

} // namespace
} // namespace quorvel::desktop::files
