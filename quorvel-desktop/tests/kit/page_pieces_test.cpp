/*
 * Checks the small pieces that pages are built from: update progress lines, empty states with
 * their action buttons, the add-rule button and the toast body. Pure size and label functions are
 * called directly with numbers, while the drawn pieces go through HeadlessUi frames and are judged
 * by the rectangles, colours and texts they leave. The action tests start from state that is
 * already filled in, click a button where its label was drawn, and then check both what changed
 * and what had to stay. An empty state reruns its first frame, so buttons inside one are looked up
 * only after the layout has settled.
 */
#include "quorvel/desktop/kit/page_pieces.h"

#include "quorvel/desktop/kit/buttons.h"
#include "quorvel/desktop/kit/palette.h"

#include "quorvel/desktop/testing/headless_ui.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::desktop::kit {
namespace {

using testing::HeadlessUi;

TEST(UpdateProgress, TheBarIsTheWidthLess200Within80And320) {
  // The width less 200, then held within the bounds: 250 gives 50 and is raised to 80, 400 gives
  // 200, and 700 gives 500 and is cut to 320.
  EXPECT_FLOAT_EQ(update_bar_width(250), 80);
  EXPECT_FLOAT_EQ(update_bar_width(400), 200);
  EXPECT_FLOAT_EQ(update_bar_width(700), 320);
  // The percentage is dropped from the label, while a status without one is kept whole.
  EXPECT_EQ(update_progress_label({"build-server", "Downloading 40%", 0.4f}),
            "build-server: Downloading");
  EXPECT_EQ(update_progress_label({"build-server", "Installing", std::nullopt}),
            "build-server: Installing");
}

TEST(UpdateProgress, ALineShowsItsBarAndThenItsStatus) {
  HeadlessUi ui;
  auto built =
      ui.frame([] { show_update_progress_line({"laptop", "Downloading 50%", 0.5f}, 400); });
  EXPECT_FALSE(built.requests.repaint_now);
  auto bar = ui.bounds_of(ACCENT);
  ASSERT_TRUE(bar);
  // At width 400 the whole bar is 200 wide, so a fraction of 0.5 fills 100 of it with the accent
  // colour.
  EXPECT_NEAR(bar->max.x - bar->min.x, 100, 0.01);
  auto status = ui.find_text("Downloading 50%");
  ASSERT_TRUE(status);
  // Measured from the full 200 of the bar, not from its filled part, so the status does not move
  // as the progress grows.
  EXPECT_GT(status->min.x, bar->min.x + 200);

  auto waiting = ui.frame([] { show_version_wait_line(); });
  // The waiting line asks for another frame by itself; the progress line above, with its fraction
  // given, does not.
  EXPECT_TRUE(waiting.requests.repaint_now);
  auto line = ui.find_text("Asking every device for its version. This can take a few seconds…");
  ASSERT_TRUE(line);
  EXPECT_EQ(to_string(line->colour), to_string(MUTED));
}

TEST(EmptyState, TheTopSpaceIsAShareOfTheHeightWithinItsBoundsOnAThirtySecondGrid) {
  struct Case {
    float height;
    float space;
  };
  // The share is 22 percent, held between 24 and 160: 60 gives 13.2 and is raised to 24, 400 gives
  // 88, and 5000 is cut to 160. For 333 the share is 73.26, which lands on 73.25, or 2344
  // thirty-seconds.
  const Case cases[] = {{0, 24}, {60, 24}, {400, 88}, {333, 73.25f}, {727.3f, 160}, {5000, 160}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.height);
    EXPECT_FLOAT_EQ(empty_state_top_space(c.height), c.space);
  }
}

// An empty state drawn at the top of an area of `size`.
struct EmptyPage {
  ImVec2 size{600, 500};
  ImVec2 area;
  Response button;
  int passes = 0;

  void operator()() {
    ++passes;
    ImGui::BeginChild("area", size);
    // Taken before anything is drawn, so it is the corner from which the top space and the centre
    // line are measured.
    area = ImGui::GetCursorScreenPos();
    show_empty_state(IconKind::Terminal, "No terminals open",
                     "Pick a machine to open a shell on it.",
                     [&] { button = add_filled_button(NO_ICON, "Show machines", PRIMARY_BUTTON); });
    ImGui::EndChild();
  }
};

TEST(EmptyState, SitsBelowItsSpaceWithTheDiscTextsAndButtonCentred) {
  const ImVec2 sizes[] = {{300, 280}, {600, 500}, {1200, 1000}};
  for (const ImVec2 size : sizes) {
    SCOPED_TRACE(::testing::Message() << size.x << " x " << size.y);
    HeadlessUi ui({1400, 1100});
    EmptyPage page;
    page.size = size;
    const auto first = ui.frame(std::ref(page));
    EXPECT_TRUE(first.rerun);
    const float centre = page.area.x + size.x / 2;

    auto disc = ui.bounds_of(shade(ACCENT, TINT));
    ASSERT_TRUE(disc);
    EXPECT_NEAR(disc->max.x - disc->min.x, 64, 0.5);
    // ImGui puts items on whole points.
    EXPECT_NEAR(disc->min.y - page.area.y, empty_state_top_space(size.y), 1);
    EXPECT_NEAR((disc->min.x + disc->max.x) / 2, centre, 0.5);
    // The icon is the 28-point square in the middle of the disc.
    int icon_vertices = 0;
    for (const ImDrawVert& v : ui.vertices_in(ACCENT)) {
      // Accent colour may also appear further down the page, so only vertices level with the disc
      // count as the icon.
      if (v.pos.y >= disc->min.y && v.pos.y <= disc->max.y) {
        ++icon_vertices;
        // A 28-point icon in a 64-point disc leaves (64 − 28) / 2 = 18 on each side; one more
        // point is allowed for rounding.
        EXPECT_GE(v.pos.x, disc->min.x + 18 - 1);
        EXPECT_LE(v.pos.x, disc->max.x - 18 + 1);
      }
    }
    // Without this the loop would pass even if no icon were drawn.
    EXPECT_GT(icon_vertices, 0);

    for (const char* text : {"No terminals open", "Pick a machine to open a shell on it."}) {
      auto drawn = ui.find_text(text);
      ASSERT_TRUE(drawn) << text;
      EXPECT_NEAR((drawn->min.x + drawn->max.x) / 2, centre, 2) << text;
    }
    EXPECT_EQ(to_string(ui.find_text("Pick a machine to open a shell on it.")->colour),
              to_string(MUTED));
    EXPECT_NEAR((page.button.min.x + page.button.max.x) / 2, centre, 0.5);

    page.passes = 0;
    const auto steady = ui.frame(std::ref(page));
    EXPECT_FALSE(steady.rerun);
    EXPECT_FALSE(steady.requests.repaint_now);
  }
}

// The actions of the pages' empty states, each clicked once in a frame of its own.
struct Filters {
  std::string machine;
  std::optional<std::uint32_t> kind;
  std::optional<std::uint64_t> cleared_up_to;
  // Lets the test compare the whole struct at once, so a field changed by mistake fails as well.
  friend bool operator==(const Filters&, const Filters&) = default;
};

struct RuleForm {
  std::string who;
  std::string where;
  bool allow = true;
};

enum class EditorRequest { None, Download, Save };

TEST(EmptyStateActions, EachButtonChangesOnlyWhatItIsFor) {
  HeadlessUi ui;
  // Two frames come before the lookup: the first may rerun while the layout is learned, the second
  // draws the button where the click will find it. The lambda has to return void for ASSERT_TRUE
  // to compile, and a failed assertion leaves only the lambda, not the whole test.
  auto click = [&](const std::string& label, const std::function<void()>& actions) {
    auto page = [&] {
      show_empty_state(IconKind::Search, "Nothing", "Nothing here.", actions);
    };
    ui.frame(page);
    ui.frame(page);
    auto button = ui.find_text(label);
    ASSERT_TRUE(button) << label;
    ui.click({button->min.x + 2, button->min.y + 2}, page);
  };

  // Starts with allow off, so the reset to the default of true is visible.
  std::optional<RuleForm> rule = RuleForm{"ops", "web-*", false};
  click("Add rule", [&] { show_empty_rules_action(rule); });
  ASSERT_TRUE(rule);
  EXPECT_EQ(rule->who, "");
  EXPECT_EQ(rule->where, "");
  EXPECT_TRUE(rule->allow);

  std::vector<int> queue{1};
  // The machine is added behind the 1 already waiting, which must not be replaced.
  click("Show machines", [&] { show_machines_action(queue, 7); });
  EXPECT_EQ(queue, (std::vector<int>{1, 7}));

  // Clearing the filters keeps how far the list was cleared, so it stays cleared.
  Filters filters{"web-1", 3, 1700000000};
  // The member pointer names the one field that survives; machine and kind go back to empty.
  click("Clear filters", [&] { show_clear_filters_action(filters, &Filters::cleared_up_to); });
  EXPECT_EQ(filters, (Filters{"", std::nullopt, 1700000000}));

  bool show_all = false;
  click("Show all again", [&] { show_all_again_action(show_all); });
  EXPECT_TRUE(show_all);
}

TEST(EmptyStateActions, AFileThatCannotBeShownOffersDownloadOrTryAgainNeverBoth) {
  HeadlessUi ui;
  EditorRequest pending = EditorRequest::None;
  // Starts as true although nothing was clicked: the action writes this flag on every frame it is
  // drawn, so it must read false after the first frames.
  bool retry = true;
  bool can_download = true;
  auto page = [&] {
    show_empty_state(IconKind::File, "This file is too large to show", "It is 40 MB.", [&] {
      show_file_problem_action(can_download, pending, EditorRequest::Download, retry);
    });
  };
  ui.frame(page);
  ui.frame(page);
  EXPECT_FALSE(retry);
  EXPECT_FALSE(ui.find_text("Try again"));
  auto download = ui.find_text("Download\u2026");
  ASSERT_TRUE(download);
  ui.click({download->min.x + 2, download->min.y + 2}, page);
  EXPECT_EQ(pending, EditorRequest::Download);

  // Put back to None so that the last check can tell that Try again leaves the request alone.
  pending = EditorRequest::None;
  can_download = false;
  ui.frame(page);
  ui.frame(page);
  EXPECT_FALSE(ui.find_text("Download\u2026"));
  auto again = ui.find_text("Try again");
  ASSERT_TRUE(again);
  ui.click({again->min.x + 2, again->min.y + 2}, page);
  EXPECT_TRUE(retry);
  EXPECT_EQ(pending, EditorRequest::None);
}

TEST(AddRule, IsDisabledUntilThePageHasItsDataAndThenStartsAnEmptyForm) {
  struct Form {
    std::string who;
  };
  HeadlessUi ui;
  bool loaded = false;
  std::optional<Form> form = Form{"half typed"};
  Response button;
  auto page = [&] {
    button = show_add_rule_action(loaded, form);
  };
  ui.frame(page);
  // Taken from the button's own rectangle, not its label, so the point lies 10 inside the corner.
  // The button is disabled here, and the half-typed form has to survive the click.
  ui.click({button.min.x + 10, button.min.y + 10}, page);
  EXPECT_FALSE(button.clicked);
  EXPECT_EQ(form->who, "half typed");
  loaded = true;
  ui.click({button.min.x + 10, button.min.y + 10}, page);
  EXPECT_TRUE(button.clicked);
  ASSERT_TRUE(form);
  EXPECT_EQ(form->who, "");
}

TEST(Toast, IsAtLeast420WideAndWrapsALongText) {
  HeadlessUi ui({1000, 400});
  ImVec2 size;
  ui.frame([&] {
    // The child is only 100 wide, so the 420 has to come from the toast's own minimum and not from
    // the space it is given.
    ImGui::BeginChild("toast", ImVec2(100, 200));
    show_toast_body("Saved", GREEN);
    // ImGui reports the size of the last item, so this has to follow the toast body directly,
    // before EndChild.
    size = ImGui::GetItemRectSize();
    ImGui::EndChild();
  });
  EXPECT_GE(size.x, 420);
  ui.frame([&] {
    ImGui::BeginChild("toast", ImVec2(420, 200));
    show_toast_body("The rules could not be saved because the network's server did not answer "
                    "in time; the app tries again when it is back.",
                    RED);
    size = ImGui::GetItemRectSize();
    ImGui::EndChild();
  });
  // The long text must not widen the toast past its 420, with one point for rounding; it has to
  // grow downwards, beyond the height of two text lines.
  EXPECT_LE(size.x, 421);
  EXPECT_GT(size.y, 2 * ImGui::GetTextLineHeight());
}

} // namespace
} // namespace quorvel::desktop::kit
