/*
 * Checks the parts that machine lists and details are drawn from: buttons for a waiting device,
 * detail rows with copy buttons, row cells and the name column. Each test draws a page in a
 * headless UI, finds the drawn text and clicks or hovers by its position. The page closures
 * capture their state by reference, so a change made between frames shows in the next one.
 * Approvals started by a click also need an io context to be run before they end.
 */
#include "quorvel/desktop/machine_views/machine_rows.h"

#include "quorvel/desktop/kit/palette.h"

#include "quorvel/desktop/testing/headless_ui.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quorvel::desktop {
namespace {

using testing::HeadlessUi;

TEST(WaitingDevice, ADeviceThatComesBackCanOnlyBeApprovedAndABusyRowTakesNoClick) {
  HeadlessUi ui;
  bool comes_back = true;
  bool busy = false;
  // Written anew by each frame, so a check sees what the latest frame returned and not an older
  // click.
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
  busy = true;
  // The place found before is used again, and the busy row gives None there.
  ui.click({refuse->min.x + 2, refuse->min.y + 2}, page);
  EXPECT_EQ(choice, WaitingChoice::None);
}

TEST(DetailsRow, TheValueCellIsWhatIsLeftButAtLeast60) {
  HeadlessUi ui;
  ui.frame([] {});
  // The style belongs to a context, so this UI's context has to be current before the spacing is
  // set.
  ImGui::SetCurrentContext(ui.context());
  ImGui::GetStyle().ItemSpacing.x = 8;
  // 300 less 124 for the label, 28 for the button and two gaps of 8 leaves 132. A width of 200
  // would leave 32, which is raised to 60.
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
  EXPECT_EQ(to_string(ui.find_text("Belongs to")->colour), to_string(kit::MUTED));
  auto value = ui.find_text("ada@example.org");
  ASSERT_TRUE(value);
  EXPECT_NEAR(value->min.x - ui.find_text("Belongs to")->min.x, 124 + 8, 0.5);
  // The copy button at the row's right: hovering it names what it copies.
  ImGui::SetCurrentContext(ui.context());
  // The middle of the copy button: past the value cell and a gap of 8, then half of the button's
  // 28.
  const float button_x = value->min.x + details_value_width(400) + 8 + 14;
  ui.move_mouse({button_x, value->min.y + 6});
  // Drawn twice, so the hover text is looked for in a frame after the one that first saw the
  // pointer there.
  ui.frame(page);
  ui.frame(page);
  EXPECT_TRUE(ui.find_text("Copy belongs to"));
  ui.click({button_x, value->min.y + 6}, page);
  EXPECT_EQ(std::string(ImGui::GetClipboardText()), "ada@example.org");
}

TEST(MissingNotice, SaysThisComputerIsNotInTheList) {
  HeadlessUi ui;
  bool buttons = false;
  ui.frame([&] { show_this_computer_missing_notice([&] { buttons = true; }); });
  EXPECT_TRUE(buttons);
  EXPECT_TRUE(ui.find_text("This computer is not in the list yet"));
  EXPECT_EQ(
      to_string(ui.find_text("Add it to open its shells, files and screen from your other devices.")
                    ->colour),
      to_string(kit::MUTED));
}

// An approval that succeeds at once. As a coroutine it does its work when the io context runs, not
// when it is called.
boost::asio::awaitable<base::Result<void>> approved() {
  co_return base::ok();
}

TEST(WaitingDevice, AClickStartsTheApprovalAndTheRowStaysBusyUntilThePageTakesIt) {
  // Declared before the slot and the runner, so it is destroyed after them.
  boost::asio::io_context io;
  const ActionRunner runner{io.get_executor(), {}};
  std::vector<WaitingChoice> started;
  const ApproveWaitingDevice approve = [&](WaitingChoice choice) {
    started.push_back(choice);
    return approved();
  };
  std::optional<StartedAction> slot;
  HeadlessUi ui;
  auto page = [&] {
    show_waiting_device_actions(false, slot, runner, approve);
  };
  ui.frame(page);
  auto refuse = ui.find_text("Refuse");
  ASSERT_TRUE(refuse);
  ui.click({refuse->min.x + 2, refuse->min.y + 2}, page);
  // The choice is noted during the click itself, before the io context has run.
  EXPECT_EQ(started, std::vector<WaitingChoice>{WaitingChoice::Refuse});
  ASSERT_TRUE(slot);
  // Drives the approval to its end; until then the slot has no outcome to check.
  io.run();
  EXPECT_EQ(slot->slot->outcome(), ActionSlot::Outcome{ActionSlot::Done{}});
  // Still busy: the page has not taken the outcome.
  auto approve_text = ui.find_text("Approve");
  ui.click({approve_text->min.x + 2, approve_text->min.y + 2}, page);
  EXPECT_EQ(started.size(), 1u);
  // Stands for the page taking the outcome. An empty slot is what frees the buttons again, not the
  // end of the approval.
  slot.reset();
  ui.click({approve_text->min.x + 2, approve_text->min.y + 2}, page);
  EXPECT_EQ(started.back(), WaitingChoice::Approve);
}

TEST(MachineRow, CellsAreExactlyTheirWidthAndAtLeast38High) {
  HeadlessUi ui;
  ImVec2 first_min, first_max, second_min;
  float frame_height = 0;
  float spacing = 0;
  ui.frame([&] {
    show_machine_row_content([&] {
      show_machine_row_cell(180, [&] {
        ImGui::TextUnformatted("a name much longer than the cell is wide, which wraps inside it");
        // Read inside the cell because the cell sets its own style while its content is drawn.
        frame_height = ImGui::GetFrameHeight();
        spacing = ImGui::GetStyle().ItemSpacing.y;
      });
      // After the call the cell is the last item, so this rectangle is the cell's and not that of
      // the text in it.
      first_min = ImGui::GetItemRectMin();
      first_max = ImGui::GetItemRectMax();
      // No gap is added, so the second cell must start exactly 180 to the right of the first.
      ImGui::SameLine(0, 0);
      show_machine_row_cell(120, [] { ImGui::TextUnformatted("Linux"); });
      second_min = ImGui::GetItemRectMin();
    });
  });
  EXPECT_FLOAT_EQ(first_max.x - first_min.x, 180);
  EXPECT_FLOAT_EQ(second_min.x, first_min.x + 180);
  EXPECT_GE(first_max.y - first_min.y, 38);
  EXPECT_FLOAT_EQ(frame_height, 16);
  EXPECT_FLOAT_EQ(spacing, 2);
  // The long name may be drawn in several pieces, and each must end inside the first cell. Half a
  // pixel is allowed for rounding.
  for (const testing::DrawnText& text : ui.texts()) {
    if (text.text != "Linux") {
      EXPECT_LE(text.max.x, first_min.x + 180 + 0.5f) << text.text;
    }
  }
}

TEST(MachineRow, TheNameColumnShowsAddressesOnlyWhenThereAreAny) {
  HeadlessUi ui;
  const std::optional<AddressView> no_view;
  const PrivateNetworkHere here;
  std::vector<DeviceAddressTexts> rows;
  const MachineAddresses addresses{no_view, here, [&](const DeviceAddressTexts& texts) {
                                     rows.push_back(texts);
                                   }};
  bool clicked = false;
  std::vector<std::string> reported;
  auto page = [&] {
    show_machine_name_column(
        proto::EndpointId{}, reported, clicked, [](bool& name_clicked) { name_clicked = true; },
        addresses);
  };
  ui.frame(page);
  EXPECT_TRUE(clicked);
  EXPECT_TRUE(rows.empty());
  // The private endpoint is dropped and the public one loses its port. With no address view the
  // private text stays unset.
  reported = {"192.168.1.4:41641", "93.184.216.34:41641"};
  ui.frame(page);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], (DeviceAddressTexts{std::nullopt, "93.184.216.34"}));
}

} // namespace
} // namespace quorvel::desktop
