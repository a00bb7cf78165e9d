/*
 * Runs the pane that shows a folder's entries with recording views in place of real ones, so that
 * the tests see which view it picks, whether the menu is enabled and which rows it asks for. The
 * pane also changes the listing it is given: it clears the selection and lowers the scroll
 * request. The listing thus carries state from one frame to the next, while the recorder appends
 * to shown and overwrites its other fields.
 */
#include "quorvel/desktop/kit/files_pane.h"

#include "quorvel/desktop/testing/headless_ui.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel::desktop::kit {
namespace {

using testing::HeadlessUi;

// The Files page's views, recording what the pane chose.
struct Recorded {
  std::vector<std::string> shown;
  // Stays without a value until the menu view is called, which tells that apart from a call with
  // false.
  std::optional<bool> menu_enabled;
  std::size_t first_row = 0;
  std::size_t last_row = 0;
  float alpha = 1;

  // The callbacks hold this, so the Recorded object has to outlive the views and stay where it is.
  FilesPaneViews views() {
    return {
        [this](const ListingNotice&, IconKind icon, bool offer, bool) {
          shown.push_back(std::string("notice ") + std::string(icon_name(icon)) +
                          (offer ? " offer" : ""));
        },
        [this](double) { shown.push_back("loading"); },
        [this] { shown.push_back("header"); },
        [this] { shown.push_back("empty folder"); },
        [this](bool enabled) { menu_enabled = enabled; },
        [this](std::size_t first, std::size_t last, bool) {
          shown.push_back("rows");
          // last is not included: 0 and 3 stand for rows 0, 1 and 2.
          first_row = first;
          last_row = last;
          // Read inside the callback, to catch the opacity in force while the rows are drawn.
          alpha = ImGui::GetStyle().Alpha;
          // Placeholders of the row height take up the space that real rows would, so the content
          // scrolls alike.
          for (std::size_t i = first; i < last; ++i) {
            ImGui::Dummy(ImVec2(100, FILE_ROW_HEIGHT));
          }
        },
    };
  }
};

TEST(FilesPane, ChoosesTheViewByTheListingState) {
  struct Case {
    const char* name;
    FilesListing listing;
    std::vector<std::string> want;
  };
  FilesListing with_notice;
  with_notice.notice = ListingNotice{5};
  FilesListing notice_loading = with_notice;
  notice_loading.loading = true;
  FilesListing waiting;
  waiting.waiting = true;
  FilesListing empty;
  FilesListing full;
  full.entry_count = 3;
  full.selected.assign(3, false);
  const Case cases[] = {
      {"notice", with_notice, {"notice Search offer"}},
      {"notice while loading", notice_loading, {"loading"}},
      {"waiting", waiting, {"loading"}},
      {"empty folder", empty, {"header", "empty folder"}},
      {"entries", full, {"header", "rows"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeadlessUi ui;
    Recorded recorded;
    FilesListing listing = c.listing;
    ui.frame([&] { show_files_entries_pane(listing, {true, true, true}, {}, recorded.views()); });
    EXPECT_EQ(recorded.shown, c.want);
  }
  EXPECT_EQ(listing_notice_icon(0), IconKind::Shield);
  EXPECT_EQ(listing_notice_icon(4), IconKind::Shield);
  EXPECT_EQ(listing_notice_icon(6), IconKind::Machine);
  EXPECT_EQ(listing_notice_icon(7), IconKind::Files);
  EXPECT_EQ(listing_notice_icon(13), IconKind::Search);
}

TEST(FilesPane, AClickBesideTheRowsClearsTheSelectionUnlessALoadRuns) {
  FilesListing listing;
  listing.entry_count = 5;
  listing.selected = {true, true, true, true, false};
  listing.summary = {3, 4096, 1};
  Response click;
  // The same made-up click goes to both frames, so loading alone decides whether it clears the
  // selection.
  click.clicked = true;
  HeadlessUi ui;
  Recorded recorded;
  listing.loading = true;
  ui.frame([&] { show_files_entries_pane(listing, {true, true, false}, click, recorded.views()); });
  EXPECT_EQ(listing.summary, (SelectionSummary{3, 4096, 1}));
  EXPECT_EQ(recorded.menu_enabled, false);
  // The old rows stay, at 45 % opacity.
  EXPECT_NEAR(recorded.alpha, 0.45f, 1e-6);
  listing.loading = false;
  ui.frame([&] { show_files_entries_pane(listing, {true, true, false}, click, recorded.views()); });
  EXPECT_EQ(listing.summary, SelectionSummary{});
  // The flags are cleared but not removed: one per entry remains.
  EXPECT_EQ(listing.selected, std::vector<bool>(5, false));
  EXPECT_EQ(recorded.menu_enabled, true);
  EXPECT_NEAR(recorded.alpha, 1.0f, 1e-6);
}

TEST(FilesPane, DrawsOnlyTheVisibleRowsAndScrollsToTheCurrentEntryOnce) {
  FilesListing listing;
  listing.entry_count = 20000;
  listing.selected.assign(20000, false);
  HeadlessUi ui({800, 600});
  Recorded recorded;
  auto page = [&] {
    show_files_entries_pane(listing, {true, true, false}, {}, recorded.views());
  };
  ui.frame(page);
  EXPECT_EQ(recorded.first_row, 0u);
  EXPECT_LT(recorded.last_row, 30u);
  listing.current = 10000;
  listing.scroll_to_current = true;
  // ImGui applies a scroll request in the following frame, so the second frame is the one that
  // draws the rows around entry 10000.
  ui.frame(page);
  ui.frame(page);
  EXPECT_FALSE(listing.scroll_to_current);
  EXPECT_LE(recorded.first_row, 10000u);
  EXPECT_GT(recorded.last_row, 10000u);
}

} // namespace
} // namespace quorvel::desktop::kit
