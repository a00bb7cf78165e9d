/*
 * Checks the rows and notices shown for machines: the choices for a waiting device, the details
 * row with its copy button, and the notice for a computer that is not listed. The page lambdas
 * write their results into locals that the test reads after each frame. Clicks are aimed from
 * positions found in an earlier frame, so the layout has to stay put between the two.
 */
#include "quorvel/desktop/kit/machine_rows.h"

#include "quorvel/desktop/kit/palette.h"

#include "quorvel/desktop/testing/headless_ui.h"

#include <gtest/gtest.h>

namespace quorvel::desktop::kit {
namespace {

using testing::HeadlessUi;

TEST(WaitingDevice, ADeviceThatComesBackCanOnlyBeApprovedAndABusyRowTakesNoClick) {
  HeadlessUi ui;
  bool comes_back = true;
  bool busy = false;
  WaitingChoice choice = WaitingChoice::None;
  auto page = [&] {
    choice = show_waiting_device_actions(comes_back, busy);
  };
  ui.frame(page);
  EXPECT_TRUE(ui.find_text("Approve"));
  EXPECT_FALSE(ui.find_text("Refuse"));
  comes_back = false;
  ui.frame(page);
  auto refuse = ui.find_text("Refuse");
  ASSERT_TRUE(refuse);
  ui.click({refuse->min.x + 2, refuse->min.y + 2}, page);
  EXPECT_EQ(choice, WaitingChoice::Refuse);
  // The click goes to the same spot that gave Refuse a moment ago, so None can only come from the
  // busy flag.
  busy = true;
  ui.click({refuse->min.x + 2, refuse->min.y + 2}, page);
  EXPECT_EQ(choice, WaitingChoice::None);
}

TEST(DetailsRow, TheValueCellIsWhatIsLeftButAtLeast60) {
  HeadlessUi ui;
  ui.frame([] {});
  ImGui::SetCurrentContext(ui.context());
  // The width depends on the spacing between cells, so it is fixed here to make the sums below
  // hold.
  ImGui::GetStyle().ItemSpacing.x = 8;
  // The label takes 124, the copy button 28 and the two gaps 8 each: 300 - 124 - 28 - 16 = 132.
  // For 200 only 32 would be left, which is raised to 60.
  EXPECT_FLOAT_EQ(details_value_width(300), 132);
  EXPECT_FLOAT_EQ(details_value_width(200), 60);
}

TEST(DetailsRow, CopiesTheValueDescribedByTheLabelInsideASentence) {
  HeadlessUi ui;
  bool copied = false;
  auto page = [&] {
    ImGui::BeginChild("details", ImVec2(400, 300));
    show_details_row("Belongs to", "ada@example.org", false, "ada@example.org", copied);
    show_details_row("DNS name", "build-server.office.example", true, "build-server.office.example",
                     copied);
    ImGui::EndChild();
  };
  ui.frame(page);
  EXPECT_EQ(to_string(ui.find_text("Belongs to")->colour), to_string(MUTED));
  auto value = ui.find_text("ada@example.org");
  ASSERT_TRUE(value);
  EXPECT_NEAR(value->min.x - ui.find_text("Belongs to")->min.x, 124 + 8, 0.5);
  // The copy button at the row's right: hovering it names what it copies.
  ImGui::SetCurrentContext(ui.context());
  // Past the value cell (232 in a row of 400) and the gap of 8, then 14 more to the middle of the
  // 28-point button.
  const float button_x = value->min.x + details_value_width(400) + 8 + 14;
  ui.move_mouse({button_x, value->min.y + 6});
  ui.frame(page);
  ui.frame(page);
  // The label loses its capital because it stands inside a sentence here.
  EXPECT_TRUE(ui.find_text("Copy belongs to"));
  ui.click({button_x, value->min.y + 6}, page);
  EXPECT_EQ(std::string(ImGui::GetClipboardText()), "ada@example.org");
}

TEST(MissingNotice, SaysThisComputerIsNotInTheList) {
  HeadlessUi ui;
  bool buttons = false;
  // The caller supplies the buttons as a callback, which the notice has to run.
  ui.frame([&] { show_this_computer_missing_notice([&] { buttons = true; }); });
  EXPECT_TRUE(buttons);
  EXPECT_TRUE(ui.find_text("This computer is not in the list yet"));
  EXPECT_EQ(
      to_string(ui.find_text("Add it to open its shells, files and screen from your other devices.")
                    ->colour),
      to_string(MUTED));
}

} // namespace
} // namespace quorvel::desktop::kit
