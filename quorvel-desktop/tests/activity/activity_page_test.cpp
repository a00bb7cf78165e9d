/*
 * Draws the activity page in a headless ImGui frame and checks what a user would see there, along
 * with the choices and widths of its pickers. The page tests share a fixture: a test fills
 * page_.model, calls draw() for one frame and then searches that frame for texts or colours. State
 * stays in page_ between frames, so several tests change a field, draw again and compare. In these
 * tests a model cursor of 0 stands for nothing read yet, 1 for a log read to its end, and a larger
 * one for older records still to load.
 */
#include "quorvel/desktop/activity/activity_page.h"

#include "quorvel/desktop/activity/activity_labels.h"

#include "activity_fixture.h"

#include "quorvel/desktop/testing/headless_ui.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace quorvel::desktop {
namespace {

using testing::activity_item;
using testing::by_device;
using testing::on_machine;

// The width follows the page between 108 and 180. At 800 it is 0.1776 of the page, 142.08; the
// same share would give 88.8 at 500 and 213.12 at 1200, both outside the bounds.
TEST(ActivityPickerWidth, ASharedWidthWithinItsBounds) {
  EXPECT_FLOAT_EQ(activity_picker_width(800), 142.08f);
  EXPECT_FLOAT_EQ(activity_picker_width(500), 108.0f);
  EXPECT_FLOAT_EQ(activity_picker_width(1200), 180.0f);
}

TEST(ActivityChoices, PeopleKeysSeenInRecordsOwnerlessDevicesAndMachines) {
  // A name of blanks counts as no name, so bob is listed by address, while " Ann " is trimmed. Ann
  // comes first in the result although she is given second.
  const std::vector<proto::User> people{{.email = "bob@example.com", .name = "  "},
                                        {.email = "ann@example.com", .name = " Ann "}};
  // eve is not among the people, so her key can come from this record alone. The names nas and
  // build-01 are likewise known from records, not from the device list.
  const std::vector<ActivityItem> items{
      on_machine(by_device(activity_item(1, 0), "phone", "eve@example.com"), "nas"),
      on_machine(activity_item(2, 0), "build-01")};
  proto::Device phone;
  phone.kind = proto::DeviceKind::Client;
  phone.name = "kiosk";
  // An owned client adds no label of its own, since its owner is already listed; the ownerless
  // kiosk appears as "kiosk (device)".
  proto::Device owned = phone;
  owned.name = "laptop";
  owned.user = "ann@example.com";
  proto::Device machine;
  machine.kind = proto::DeviceKind::Agent;
  machine.name = "web";
  const std::vector<proto::Device> devices{phone, owned, machine};
  std::vector<std::string> labels;
  for (const auto& choice : person_choices_of(people, items, devices)) {
    labels.push_back(choice.label);
  }
  EXPECT_EQ(labels, (std::vector<std::string>{"Everyone", "Ann", "bob@example.com",
                                              "eve@example.com", "kiosk (device)"}));
  labels.clear();
  // "web" comes from the device list because its kind is Agent, and it sorts in with the names
  // from records. The two clients do not appear here.
  for (const auto& choice : machine_choices_of(items, devices)) {
    labels.push_back(choice.label);
  }
  EXPECT_EQ(labels, (std::vector<std::string>{"All machines", "Network changes", "build-01", "nas",
                                              "web"}));
}

class ActivityPageDrawing : public ::testing::Test {
protected:
  // The lambda runs inside ui_.frame, before draw returns, so asked can be captured by reference.
  // The window covers the whole 1000 by 700 screen at a fixed place, which keeps positions
  // comparable between frames.
  ActivityAsked draw() {
    ActivityAsked asked;
    ui_.frame([&] {
      ImGui::SetNextWindowPos(ImVec2(0, 0));
      ImGui::SetNextWindowSize(ImVec2(1000, 700));
      ImGui::Begin("page");
      asked = draw_activity(page_, view_);
      ImGui::End();
    });
    return asked;
  }
  bool shows(const std::string& text) const { return ui_.find_text(text).has_value(); }

  testing::HeadlessUi ui_{{1000, 700}};
  ActivityPage page_;
  // Both fields come from the same instant, so records stamped a few seconds before now_ms fall
  // under "Today".
  ActivityView view_{.now_ms = 1'000'000'000'000, .today = local_time_of(1'000'000'000'000)};
};

TEST_F(ActivityPageDrawing, RecordsUnderTheirDayWithTheHeaderActions) {
  const std::uint64_t now = view_.now_ms;
  merge_activity_batch(page_.model, {by_device(activity_item(1, now - 1000), "laptop"),
                                     by_device(activity_item(2, now - 2000), "laptop")});
  page_.model.cursor = 1;
  draw();
  EXPECT_TRUE(shows("Activity"));
  EXPECT_TRUE(shows("Who did what, where and when"));
  EXPECT_TRUE(shows("Verify log"));
  EXPECT_TRUE(shows("Export"));
  EXPECT_TRUE(shows("Clear"));
  EXPECT_TRUE(shows("Today"));
  EXPECT_TRUE(shows("2 records"));
  EXPECT_TRUE(shows("2 records. That is all of it."));
}

TEST_F(ActivityPageDrawing, RecordsArrivingAboveKeepTheFirstVisibleOneInPlace) {
  const std::uint64_t now = view_.now_ms;
  std::vector<ActivityItem> items;
  // Times run backwards from now, so dev-1 is the newest and dev-200 the oldest. The ids start at
  // 11, which leaves 1 to 5 free for the records that arrive later.
  for (std::uint64_t i = 1; i <= 200; ++i) {
    items.push_back(by_device(activity_item(i + 10, now - i * 1000), fmt::format("dev-{}", i)));
  }
  merge_activity_batch(page_.model, std::move(items));
  page_.model.cursor = 1;
  draw();
  // Scrolled down to dev-50 as the list's first record in view.
  const auto dev_50 =
      std::find_if(page_.model.items.begin(), page_.model.items.end(),
                   [](const ActivityItem& item) { return item.device_name == "dev-50"; });
  // The anchor names the record by its id, 60 for dev-50, not by its index, so it still points at
  // dev-50 after other records are put in front.
  page_.model.anchor = ListAnchor{dev_50->entry.id, 0};
  ++page_.model.generation;
  draw();
  // A scroll position given to an ImGui window takes effect at its next Begin, so places are read
  // after a second frame.
  draw();
  const auto before = ui_.find_text("dev-50");
  ASSERT_TRUE(before);
  EXPECT_FALSE(shows("dev-1"));
  // Five newer records arrive: dev-50 stays where it was.
  std::vector<ActivityItem> newer;
  for (std::uint64_t i = 1; i <= 5; ++i) {
    newer.push_back(by_device(activity_item(i, now + i * 1000), fmt::format("new-{}", i)));
  }
  merge_activity_batch(page_.model, std::move(newer));
  draw();
  draw();
  const auto after = ui_.find_text("dev-50");
  ASSERT_TRUE(after);
  // Five closed rows of 38 points would push dev-50 down by 190 if the list kept its scroll offset
  // instead of its anchor.
  EXPECT_FLOAT_EQ(after->min.y, before->min.y);
  // new-5 has the latest time and heads the list, so it must stay out of view above dev-50.
  EXPECT_FALSE(shows("new-5"));
}

TEST_F(ActivityPageDrawing, AForgedRecordShowsTheRedMark) {
  ActivityItem forged = by_device(activity_item(1, view_.now_ms), "laptop");
  forged.signature_ok = false;
  merge_activity_batch(page_.model, {forged});
  page_.model.cursor = 1;
  draw();
  EXPECT_TRUE(ui_.bounds_of(kit::RED).has_value());
}

TEST_F(ActivityPageDrawing, EmptyStatesByFilter) {
  page_.model.cursor = 1;
  draw();
  EXPECT_TRUE(shows("Nothing has happened yet"));
  page_.model.filter.search = "nothing";
  draw();
  EXPECT_TRUE(shows("Nothing matches these filters"));
  EXPECT_TRUE(shows("Clear filters"));
  page_.model.filter = cleared_filters(5);
  page_.model.cursor = 400;
  draw();
  EXPECT_TRUE(shows("Nothing new since you cleared the list"));
  EXPECT_TRUE(shows("Load older activity"));
  // Nothing read yet: the spinner, no empty state.
  page_.model.cursor = 0;
  // The filter is the same as in the step before; the cursor alone tells "not read yet" from
  // "nothing new".
  draw();
  EXPECT_FALSE(shows("Nothing new since you cleared the list"));
}

TEST_F(ActivityPageDrawing, TheCrossBesideTheSearchClearsTheFilters) {
  page_.model.cursor = 1;
  page_.model.filter = cleared_filters(5);
  page_.model.filter.search = "nas";
  draw();
  const auto typed = ui_.find_text("nas");
  ASSERT_TRUE(typed);
  // The cross stands on the page right of the field: a click somewhere there clears all but
  // the cleared time.
  const float y = (typed->min.y + typed->max.y) / 2;
  // Steps of 6 cannot jump over a target wider than that. The loop stops once the search is empty,
  // so later clicks do not land on other controls; if no click hits, "nas" remains and the
  // comparison below fails.
  for (float x = typed->max.x + 4; x < 1000 && !page_.model.filter.search.empty(); x += 6) {
    ui_.click(ImVec2(x, y), [&] {
      ImGui::SetNextWindowPos(ImVec2(0, 0));
      ImGui::SetNextWindowSize(ImVec2(1000, 700));
      ImGui::Begin("page");
      draw_activity(page_, view_);
      ImGui::End();
    });
  }
  EXPECT_EQ(page_.model.filter, cleared_filters(5));
}

TEST_F(ActivityPageDrawing, AReadErrorWithNothingHeldShowsOnlyTheNotice) {
  page_.model.read_error = "no connection";
  draw();
  EXPECT_TRUE(shows("Could not read the activity log."));
  EXPECT_TRUE(shows("Try again"));
  EXPECT_FALSE(shows("Nothing has happened yet"));
  // With records held the notice says so, and the list stays under it.
  merge_activity_batch(page_.model, {by_device(activity_item(1, view_.now_ms), "laptop")});
  page_.model.cursor = 1;
  draw();
  EXPECT_TRUE(shows("Could not read the activity log. Trying again; what you see may be out of "
                    "date."));
  EXPECT_TRUE(shows("Today"));
}

TEST_F(ActivityPageDrawing, TheCheckPanelByState) {
  page_.log_check = LogCheckFailed{"no connection"};
  draw();
  EXPECT_TRUE(shows("The check did not finish"));
  page_.log_check =
      LogCheckDone{.result = {.sources = {{"control", 3}}, .records = 3}, .checked_at = {}};
  draw();
  EXPECT_TRUE(shows("The log is intact"));
  EXPECT_TRUE(shows("Network changes: 3"));
  EXPECT_FALSE(shows("Show these records"));
  // The held result is changed in place, which needs log_check to hold a LogCheckDone at this
  // point; std::get throws on another state.
  std::get<LogCheckDone>(*page_.log_check).result.problems = {{"nas", "x", 4, 1, 0}};
  draw();
  EXPECT_TRUE(shows("The log failed the check: 1 problem"));
  EXPECT_TRUE(shows("Show these records"));
}

TEST(ActivityLabels, TheWarningLineIsASentenceAndTheProgressCountsOnlyWhenKnown) {
  testing::HeadlessUi ui;
  const auto draw = [&](const std::function<void()>& pieces) {
    ui.frame([&] {
      ImGui::SetNextWindowPos(ImVec2(0, 0));
      ImGui::SetNextWindowSize(ImVec2(600, 300));
      ImGui::Begin("labels");
      pieces();
      ImGui::End();
    });
  };
  draw([] { draw_warning_line("names are not known yet"); });
  EXPECT_TRUE(ui.find_text("Names are not known yet."));
  EXPECT_TRUE(ui.bounds_of(kit::AMBER).has_value());
  draw([] { draw_search_progress(1, true); });
  EXPECT_TRUE(ui.find_text("Searching. 1 record checked so far."));
  draw([] { draw_search_progress(0, false); });
  EXPECT_FALSE(ui.find_text("Searching. 0 records checked so far."));
  // The value wraps 120 points inside the width it is given.
  draw([] { draw_detail_value(300, "one two three four five six seven eight nine", kit::TEXT); });
  float right = 0;
  for (const auto& text : ui.texts()) {
    right = std::max(right, text.max.x);
  }
  // The bound is 8 points of window padding plus 300 - 120 = 180, so no text may reach past 188.
  EXPECT_LE(right, 8 + 180.0f);
}

} // namespace
} // namespace quorvel::desktop
