// The Files page header's actions drawn headless: which of Download, Upload and New take a
// click for a selection, a read-only machine, an offline machine and a folder on its way, the
// texts shown over them, the new-entry menu, the machine picker and the badges.

#include "quorvel/desktop/files/header/files_header_actions.h"

#include "quorvel/desktop/kit/palette.h"

#include "quorvel/desktop/testing/headless_ui.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::desktop::files {
namespace {

using testing::HeadlessUi;

// Fills all 32 bytes with the seed, so machines made from different seeds get different ids and
// the picker test can tell which machine was asked for.
crypto::EndpointId endpoint(std::uint8_t seed) {
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(seed);
  return crypto::EndpointId(bytes);
}

// Each test changes the state that page() reads (machines_, pane_, width_, filter_), draws frames
// and then looks at the drawn texts or at actions_. Nothing in the fixture empties actions_, so a
// test that compares it in a loop has to clear it in each round.
class FilesHeaderActions : public ::testing::Test {
protected:
  // Every test starts with a folder listed and nothing selected in it, and with the pointer off
  // the page so that no hover text is drawn by accident.
  void SetUp() override {
    ui_.use_app_style();
    away();
    pane_.view.emplace();
  }

  void away() { ui_.move_mouse({-100, -100}); }

  // The lambda captures the fixture and not its values, so a frame drawn after a test changed
  // machines_, width_ or filter_ already shows the change.
  std::function<void()> page() {
    return [this] {
      ImGui::PushID("files-page");
      ImGui::SetCursorScreenPos({20, 20});
      // machines_[0] is the machine on show in every test, and the offline hint is built from its
      // name, as in "build-box is offline".
      draw_files_transfer_bar(HeaderActionsInput{machines_[0], pane_,
                                                 machines_[0].name + " is offline", width_,
                                                 HeaderPicker{machines_, filter_}},
                              actions_);
      ImGui::PopID();
    };
  }

  // Sets the two counters alone, with no entries behind them. It writes through pane_.view, so a
  // view must be present when it is called.
  void select(std::uint64_t files, std::uint64_t folders) {
    pane_.view->selected_files = files;
    pane_.view->selected_folders = folders;
  }

  // The texts drawn while the pointer rests on `at`, tooltips included.
  std::vector<std::string> texts_hovering(ImVec2 at) {
    // The texts are read after the second frame, so that whatever depends on the hover found in
    // the first one is drawn too.
    ui_.move_mouse(at);
    ui_.frame(page());
    ui_.frame(page());
    std::vector<std::string> texts;
    for (const testing::DrawnText& text : ui_.texts()) {
      texts.push_back(text.text);
    }
    // The texts are already copied here. The extra frame without a pointer takes the tooltip away,
    // so a later find_text cannot hit a text inside it.
    away();
    ui_.frame(page());
    return texts;
  }

  std::vector<std::string> texts_hovering(const std::string& label) {
    ui_.frame(page());
    const auto drawn = ui_.find_text(label);
    EXPECT_TRUE(drawn) << label;
    if (!drawn) {
      return {};
    }
    // Rests on the middle of the label: a text drawn from x 100 to x 160 is hovered at 130.
    return texts_hovering(
        ImVec2((drawn->min.x + drawn->max.x) / 2, (drawn->min.y + drawn->max.y) / 2));
  }

  // The middle of the New button, found by its own tooltip between Upload and the machine.
  std::optional<ImVec2> new_button() {
    ui_.frame(page());
    const auto upload = ui_.find_text("Upload");
    const auto machine = ui_.find_text(machines_[0].name);
    if (!upload || !machine) {
      return std::nullopt;
    }
    const float y = (upload->min.y + upload->max.y) / 2;
    // Walks right in steps of 4 points at the height of the Upload label and hovers at each step
    // until the tooltip of the New button turns up. The name of machines_[0] ends the search, so
    // it must stand to the right of Upload.
    for (float x = upload->max.x; x < machine->min.x; x += 4) {
      const std::vector<std::string> texts = texts_hovering(ImVec2(x, y));
      if (std::ranges::find(texts, "New folder or text file") != texts.end()) {
        // The step before missed, so the left edge of the button is at most 4 points back. Adding
        // 6 gives a point 6 to 10 points inside it, clear of the edge.
        return ImVec2(x + 6, y);
      }
    }
    return std::nullopt;
  }

  // A drawn text has to equal the wanted one as a whole; a hint that is only part of a longer text
  // does not count.
  static bool shows(const std::vector<std::string>& texts, const std::string& text) {
    return std::ranges::find(texts, text) != texts.end();
  }

  HeadlessUi ui_{{1400, 500}};
  // The first entry is the machine on show, the second is there to be found and chosen in the
  // picker.
  std::vector<MachineEntry> machines_{
      {.name = "build-box",
       .endpoint_id = endpoint(1),
       .system_text = "Linux",
       .online = true,
       .can_read = true,
       .can_write = true},
      {.name = "lab-pi",
       .endpoint_id = endpoint(2),
       .system_text = "Linux · lab",
       .online = true,
       .can_read = true},
  };
  FolderBrowser pane_;
  // Wide enough for the badges, which are gone at 720.
  float width_ = 1000;
  std::string filter_;
  PageActions actions_;
};

// Spells out the name build-box, so it only fits tests that leave the name of machines_[0] alone.
const std::string READ_ONLY =
    "The access rules let you read files on build-box, not write them. Ask an admin of your "
    "network.";

TEST_F(FilesHeaderActions, DownloadTakesAClickOnlyForSelectedFilesOfAFolderOnShow) {
  struct Case {
    const char* name;
    bool online;
    bool view;
    bool fresh;
    std::uint64_t files;
    std::uint64_t folders;
    std::string label;
    std::string hover;
    bool usable;
  };
  // The label counts files, never folders, and carries a number from two files on: one file with
  // one folder stays "Download", two files with one folder give "Download 2", and 1204 files give
  // "Download 1,204".
  const std::vector<Case> cases{
      {"nothing selected", true, true, false, 0, 0, "Download",
       "Select the files to download first", false},
      {"only folders selected", true, true, false, 0, 2, "Download",
       "Folders cannot be downloaded. Open the folder and select the files in it.", false},
      {"a file and a folder", true, true, false, 1, 1, "Download", "You choose where to save",
       true},
      {"two files", true, true, false, 2, 0, "Download 2", "You choose where to save", true},
      {"many files", true, true, false, 1204, 0, "Download 1,204", "You choose where to save",
       true},
      {"an offline machine", false, true, false, 2, 1, "Download 2", "build-box is offline", false},
      {"another folder on its way", true, true, true, 2, 0, "Download 2",
       "Select the files to download first", false},
      {"no folder listed", true, false, false, 0, 0, "Download",
       "Select the files to download first", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    machines_[0].online = c.online;
    pane_.fresh_folder = c.fresh;
    // The view has to exist before select() writes the counters into it; the case without a listed
    // folder drops it again afterwards.
    pane_.view.emplace();
    select(c.files, c.folders);
    if (!c.view) {
      pane_.view.reset();
    }
    actions_.clear();
    const std::vector<std::string> texts = texts_hovering(c.label);
    EXPECT_TRUE(shows(texts, c.hover));
    // The accent button only while usable.
    const auto label = ui_.find_text(c.label);
    ASSERT_TRUE(label);
    EXPECT_EQ(label->colour == kit::ON_ACCENT, c.usable);
    // The click finds its text in the unusable cases as well, so this is true either way. Whether
    // the button took the click shows only in actions_.
    EXPECT_TRUE(ui_.click_text(c.label, page()));
    EXPECT_EQ(actions_, c.usable ? PageActions{page_action::Download{}} : PageActions{});
  }
}

TEST_F(FilesHeaderActions, UploadAndNewNeedWriteAccessAnOnlineMachineAndAListedFolder) {
  struct Case {
    const char* name;
    bool online;
    bool can_write;
    bool view;
    bool fresh;
    std::string hint;
  };
  // An empty hint marks the usable case. With several reasons at once one wins: a machine that is
  // both read-only and offline shows the read-only text.
  const std::vector<Case> cases{
      {"no folder listed", true, true, false, false, "Open a folder to upload to first"},
      {"another folder on its way", true, true, true, true, "Open a folder to upload to first"},
      {"an offline machine", false, true, true, false, "build-box is offline"},
      {"read only", true, false, true, false, READ_ONLY},
      {"read only and offline", false, false, true, false, READ_ONLY},
      // Last: its menu stays open.
      {"a listed folder", true, true, true, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool usable = c.hint.empty();
    machines_[0].online = c.online;
    machines_[0].can_write = c.can_write;
    pane_.fresh_folder = c.fresh;
    if (c.view) {
      pane_.view.emplace();
    } else {
      pane_.view.reset();
    }
    actions_.clear();
    const std::vector<std::string> over_upload = texts_hovering("Upload");
    EXPECT_TRUE(shows(over_upload, usable ? "Choose files, or drag them onto the window" : c.hint));
    EXPECT_TRUE(ui_.click_text("Upload", page()));
    EXPECT_EQ(actions_, usable ? PageActions{page_action::Upload{}} : PageActions{});

    const std::optional<ImVec2> plus = new_button();
    ASSERT_TRUE(plus);
    // The button keeps its own tooltip text when it is unusable, which is how new_button() still
    // finds it, and shows the reason as well. In the usable case the hint is empty and no empty
    // text may be drawn.
    EXPECT_EQ(shows(texts_hovering(*plus), c.hint), !usable);
    // Drops the Upload request of the click above, so that the last check speaks of the New button
    // alone.
    actions_.clear();
    ui_.click(*plus, page());
    ui_.frame(page());
    // The menu opens only from a usable button.
    EXPECT_EQ(ui_.find_text("New folder\u2026").has_value(), usable);
    EXPECT_TRUE(actions_.empty());
  }
}

TEST_F(FilesHeaderActions, TheNewMenuAsksForAFolderOrATextFile) {
  for (const bool folder : {true, false}) {
    SCOPED_TRACE(folder ? "folder" : "text file");
    actions_.clear();
    const std::optional<ImVec2> plus = new_button();
    ASSERT_TRUE(plus);
    ui_.click(*plus, page());
    ui_.frame(page());
    EXPECT_TRUE(ui_.click_text(folder ? "New folder\u2026" : "New text file\u2026", page()));
    EXPECT_EQ(actions_, (PageActions{page_action::Create{folder}}));
    // The menu is gone one frame after the choice. Its folder entry stands for the whole menu in
    // both rounds, and the second round depends on the menu being closed.
    ui_.frame(page());
    EXPECT_FALSE(ui_.find_text("New folder\u2026"));
  }
}

TEST_F(FilesHeaderActions, ThePickerSearchesTheMachinesAndAsksForTheOneChosen) {
  EXPECT_TRUE(ui_.click_text("build-box", page()));
  ui_.frame(page());
  EXPECT_TRUE(ui_.find_text("Search name, system or tag"));
  EXPECT_TRUE(ui_.find_text("lab-pi"));
  EXPECT_TRUE(actions_.empty());

  // A search that leaves the machine out hides its row.
  filter_ = "windows";
  ui_.frame(page());
  EXPECT_FALSE(ui_.find_text("lab-pi"));
  // Matches the machine by its name and by its system text, "Linux · lab".
  filter_ = "lab";
  ui_.frame(page());
  EXPECT_TRUE(ui_.click_text("lab-pi", page()));
  EXPECT_EQ(actions_, (PageActions{page_action::ChooseMachine{"lab-pi", "Linux · lab",
                                                              machines_[1].endpoint_id}}));
  ui_.frame(page());
  EXPECT_FALSE(ui_.find_text("Search name, system or tag"));
}

TEST_F(FilesHeaderActions, TheMachineNameIsCutToAShareOfThePageWithinBounds) {
  machines_[0].name = "the-build-machine-in-the-basement-of-the-second-office";
  struct Case {
    float width;
    float most;
  };
  // 112 of 700 is a share of 16 %. The same share of 400 would be 64 and of 1200 would be 192, so
  // those two cases meet the bounds of 80 and 150 instead.
  for (const Case c : {Case{400, 80}, Case{700, 112}, Case{1200, 150}}) {
    SCOPED_TRACE(c.width);
    width_ = c.width;
    ui_.frame(page());
    std::optional<testing::DrawnText> name;
    for (const testing::DrawnText& text : ui_.texts()) {
      if (text.text.starts_with("the-build") && text.text.ends_with("\u2026")) {
        name = text;
      }
    }
    ASSERT_TRUE(name);
    const float drawn = name->max.x - name->min.x;
    // Half a point is left for rounding. The lower limit makes sure the name uses its room: at a
    // width of 700 it must be wider than 92 and at most 112.5.
    EXPECT_LE(drawn, c.most + 0.5f);
    EXPECT_GT(drawn, c.most - 20);
  }
}

TEST_F(FilesHeaderActions, TheBadgesShowInAWidePageForAdministratorModeAndReadOnlyAccess) {
  struct Case {
    const char* name;
    float width;
    bool administrator;
    bool can_write;
    bool want_administrator;
    bool want_read_only;
  };
  // The first two cases differ only in one point of width, which pins the limit: both badges are
  // missing at 720 and both are there at 721.
  const std::vector<Case> cases{
      {"at 720 points", 720, true, false, false, false},
      {"at 721 points", 721, true, false, true, true},
      {"administrator mode only", 1000, true, true, true, false},
      {"read only only", 1000, false, false, false, true},
      {"neither", 1000, false, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    width_ = c.width;
    machines_[0].can_write = c.can_write;
    // Administrator mode is told by the presence of a password in the target; there is no separate
    // flag to set.
    pane_.target.admin_password =
        c.administrator ? std::optional<std::string>("hunter2") : std::nullopt;
    ui_.frame(page());
    EXPECT_EQ(ui_.find_text("Administrator").has_value(), c.want_administrator);
    EXPECT_EQ(ui_.find_text("Read only").has_value(), c.want_read_only);
  }
  // The last case left a writable machine without administrator mode, so both badges have to be
  // brought back before their tooltips can be hovered.
  width_ = 1000;
  machines_[0].can_write = false;
  pane_.target.admin_password = "hunter2";
  EXPECT_TRUE(shows(texts_hovering("Administrator"),
                    "You can read and change everything on build-box. The shield stops it."));
  EXPECT_TRUE(shows(texts_hovering("Read only"), READ_ONLY));
}

} // namespace
} // namespace quorvel::desktop::files
