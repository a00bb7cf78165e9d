// The machine rows of the Files page's chooser and header picker, drawn headless: what each row
// shows, which rows take a click, and the mark of the machine on show.

#include "quorvel/desktop/files/machines/machine_rows.h"

#include "quorvel/desktop/files/machines/machine_chooser.h"

#include "quorvel/desktop/kit/machine_row.h"
#include "quorvel/desktop/kit/palette.h"

#include "quorvel/desktop/testing/headless_ui.h"

#include "quorvel/mesh/node/device_key.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace quorvel::desktop::files {
namespace {

using testing::HeadlessUi;

// The two parameters decide whether a row is available; the remaining three flags stay false
// because no test here depends on them.
MachineEntry entry(std::string name, bool online, bool can_read) {
  return MachineEntry{std::move(name), mesh::DeviceKey::generate()->id(),
                      "Linux · lab",   online,
                      can_read,        false,
                      false,           false};
}

class MachineRowsTest : public ::testing::Test {
protected:
  // Parks the mouse outside the window before each test, so that no row is under it when the first
  // frame is drawn.
  void SetUp() override { ui_.move_mouse({-100, -100}); }

  // The middle of the row that shows `name`.
  ImVec2 row_of(const std::string& name) const {
    // Works from the text found in the last drawn frame, so a frame must have been drawn first.
    // The point lies 40 to the right of the name, which makes a click prove that the row reacts
    // and not just its label.
    const auto text = ui_.find_text(name);
    EXPECT_TRUE(text) << name;
    return text ? ImVec2{text->max.x + 40, (text->min.y + text->max.y) / 2} : ImVec2{};
  }

  HeadlessUi ui_;
  // One available machine and one for each reason to refuse a click: "nas" is offline though
  // readable, "vault" is online but may not be read.
  const std::vector<MachineEntry> machines_{entry("build-box", true, true),
                                            entry("nas", false, true), entry("vault", true, false)};
};

TEST_F(MachineRowsTest, EachRowShowsItsStateOrSystemAndOnlyAvailableRowsTakeAClick) {
  std::optional<page_action::ChooseMachine> chosen;
  // The frame and the clicks share this drawing code, so a click meets the same rows that were
  // measured.
  auto page = [&] {
    page_machine_rows(machines_, "", chosen);
  };
  ui_.frame(page);
  for (const char* name : {"build-box", "nas", "vault"}) {
    ASSERT_TRUE(ui_.find_text(name)) << name;
  }
  EXPECT_EQ(kit::to_string(ui_.find_text("build-box")->colour), kit::to_string(kit::TEXT));
  EXPECT_EQ(kit::to_string(ui_.find_text("nas")->colour), kit::to_string(kit::MUTED));
  EXPECT_TRUE(ui_.find_text("Linux · lab"));
  EXPECT_TRUE(ui_.find_text("Offline"));
  EXPECT_TRUE(ui_.find_text("You may not read files here"));
  // Rows of 44 points, 2 apart.
  EXPECT_NEAR(row_of("nas").y - row_of("build-box").y, 46.0f, 1.0f);

  // Nothing resets the choice between clicks, so these two have to come before the click that
  // succeeds; afterwards an ignored click could not be told from an accepted one.
  for (const char* unavailable : {"nas", "vault"}) {
    ui_.click(row_of(unavailable), page);
    EXPECT_FALSE(chosen) << unavailable;
  }
  ui_.click(row_of("build-box"), page);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(*chosen,
            (page_action::ChooseMachine{"build-box", "Linux · lab", machines_[0].endpoint_id}));
}

TEST_F(MachineRowsTest, TheFilterHidesRowsAndThePickerMarksTheMachineOnShow) {
  std::optional<page_action::ChooseMachine> chosen;
  // The filter is trimmed and lower-cased to "na", which occurs in "nas" but in neither the name
  // nor the system text of "build-box". The chooser's rows have no machine on show, so no mark may
  // be drawn.
  ui_.frame([&] { page_machine_rows(machines_, " NA ", chosen); });
  EXPECT_TRUE(ui_.find_text("nas"));
  EXPECT_FALSE(ui_.find_text("build-box"));
  EXPECT_FALSE(ui_.bounds_of(kit::CHOSEN_ROW_FILL));

  // The marked machine is "vault", which may not be read: the mark follows the id alone and does
  // not depend on the row being available.
  ui_.frame([&] { picker_machine_rows(machines_, "", machines_[2].endpoint_id, chosen); });
  const auto mark = ui_.bounds_of(kit::CHOSEN_ROW_FILL);
  ASSERT_TRUE(mark);
  const auto vault = ui_.find_text("vault");
  ASSERT_TRUE(vault);
  // The mark has to reach above and below the name, which shows that it lies behind this row and
  // not behind a neighbour.
  EXPECT_LT(mark->min.y, vault->min.y);
  EXPECT_GT(mark->max.y, vault->max.y);
  // Picker rows are 34 points high, 1 apart.
  EXPECT_NEAR(mark->max.y - mark->min.y, 34.0f, 1.0f);
  EXPECT_NEAR(row_of("nas").y - row_of("build-box").y, 35.0f, 1.0f);
}

TEST_F(MachineRowsTest, WithoutMachinesTheChooserSaysWhoCanAddOne) {
  struct Case {
    bool can_administer;
    const char* text;
  };
  // The title and the empty notice are the same for everybody; only the hint changes with the
  // right to administer the network.
  const Case cases[] = {
      {true, "Add one on the Machines page, then browse its files here."},
      {false, "Machines an admin gives you access to appear here."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string filter;
    const std::vector<MachineEntry> none;
    // The result is dropped on purpose, since an empty list has no row to choose.
    ui_.frame([&] { (void)show_machine_chooser({none, filter, c.can_administer, {}}); });
    EXPECT_TRUE(ui_.find_text("Files"));
    EXPECT_TRUE(ui_.find_text("Choose a machine to browse"));
    EXPECT_TRUE(ui_.find_text("No machines yet"));
    EXPECT_TRUE(ui_.find_text(c.text));
  }
}

TEST_F(MachineRowsTest, TheChooserSearchesFromNineMachinesAndForgetsTheSearchBelow) {
  std::vector<MachineEntry> many;
  for (int i = 1; i <= 9; ++i) {
    many.push_back(entry("machine-" + std::to_string(i), true, true));
  }
  // Of the names "machine-1" to "machine-9" only the third contains this digit, and the shared
  // system text has none.
  std::string filter = "3";
  std::optional<page_action::ChooseMachine> chosen;
  auto page = [&] {
    // The choice is stored only when the chooser returns one, so a later frame without a click
    // cannot erase it.
    if (auto clicked = show_machine_chooser({many, filter, false, {}})) {
      chosen = clicked;
    }
  };
  ui_.frame(page);
  EXPECT_TRUE(ui_.find_text("machine-3"));
  EXPECT_FALSE(ui_.find_text("machine-4"));
  ui_.click(row_of("machine-3"), page);
  ASSERT_TRUE(chosen);
  // Index 2 is "machine-3": the id comes from the machine itself, not from its position among the
  // filtered rows, which would be 0.
  EXPECT_EQ(chosen->endpoint_id, many[2].endpoint_id);

  // With eight machines the chooser clears the caller's string through the reference it was given.
  // "machine-4" shows in that same frame, so the clearing happens before the rows are filtered.
  many.pop_back();
  ui_.frame(page);
  EXPECT_EQ(filter, "");
  EXPECT_TRUE(ui_.find_text("machine-4"));
  EXPECT_FALSE(ui_.find_text("Search name, system or tag"));
  // Back at nine the field returns empty and shows its hint; the earlier "3" is not remembered.
  many.push_back(entry("machine-9", true, true));
  ui_.frame(page);
  EXPECT_TRUE(ui_.find_text("Search name, system or tag"));
}

} // namespace
} // namespace quorvel::desktop::files
