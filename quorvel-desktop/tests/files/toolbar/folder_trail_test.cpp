// The trail of folders drawn headless in a path area: which crumbs show and which fold into the
// "Folders above" menu at the widths where the fit changes, and the folders their clicks ask for.

#include "quorvel/desktop/files/toolbar/folder_trail.h"

#include "quorvel/desktop/files/paths/remote_path.h"
#include "quorvel/desktop/kit/fonts.h"
#include "quorvel/desktop/kit/palette.h"
#include "quorvel/desktop/kit/text_layout.h"

#include "quorvel/desktop/testing/headless_ui.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace quorvel::desktop::files {
namespace {

using testing::HeadlessUi;

const ImVec2 AREA_MIN{20, 20};
constexpr float AREA_HEIGHT = 32;
const kit::Colour SEPARATOR = kit::shade(kit::MUTED, 0.6f);

// What the trail showed: the labels in the area, left to right, and the menu's entries once the
// More button was clicked.
struct TrailShown {
  std::vector<std::string> crumbs;
  std::vector<std::string> folded;
  int separators = 0;
};

class FolderTrailTest : public ::testing::Test {
protected:
  void SetUp() override {
    ui_.use_app_style();
    ui_.move_mouse({-100, -100});
  }

  std::function<void()> page(const std::string& path, float width) {
    return [this, path, width] {
      ImGui::PushID("files-page");
      draw_breadcrumbs(AREA_MIN, ImVec2(AREA_MIN.x + width, AREA_MIN.y + AREA_HEIGHT), path,
                       actions_);
      ImGui::PopID();
    };
  }

  std::vector<std::string> texts_in_rows(float top, float bottom) const {
    std::vector<testing::DrawnText> found;
    for (const testing::DrawnText& text : ui_.texts()) {
      if (text.min.y >= top && text.max.y <= bottom) {
        found.push_back(text);
      }
    }
    std::vector<std::string> labels;
    for (const testing::DrawnText& text : found) {
      labels.push_back(text.text);
    }
    return labels;
  }

  // The separators are told apart by where their vertices lie along the trail.
  int separators() const {
    std::vector<float> xs;
    for (const ImDrawVert& vertex : ui_.vertices_in(SEPARATOR)) {
      xs.push_back(vertex.pos.x);
    }
    std::ranges::sort(xs);
    int count = 0;
    for (std::size_t i = 0; i < xs.size(); ++i) {
      if (i == 0 || xs[i] - xs[i - 1] > 8) {
        ++count;
      }
    }
    return count;
  }

  TrailShown show(const std::string& path, float width) {
    TrailShown shown;
    ui_.frame(page(path, width));
    ui_.frame(page(path, width));
    shown.crumbs = texts_in_rows(AREA_MIN.y, AREA_MIN.y + AREA_HEIGHT);
    shown.separators = separators();
    const ImVec2 more{AREA_MIN.x + 6 + 13, AREA_MIN.y + 16};
    if (!ui_.find_text(std::string(FOLDERS_ABOVE))) {
      ui_.move_mouse(more);
      // ImGui hovers what lies under the pointer from the frame after it came to rest there.
      ui_.frame(page(path, width));
      ui_.frame(page(path, width));
    }
    if (ui_.find_text(std::string(FOLDERS_ABOVE))) {
      ui_.click(more, page(path, width));
      ui_.move_mouse({-100, -100});
      ui_.frame(page(path, width));
      shown.folded = texts_in_rows(AREA_MIN.y + AREA_HEIGHT, 600);
      // Escape closes the menu for the next case.
      ui_.tap_key(ImGuiKey_Escape, page(path, width));
    }
    return shown;
  }

  HeadlessUi ui_{{800, 600}};
  PageActions actions_;
};

float label_width(const std::string& label, kit::FontKey font, float most) {
  return kit::layout_elided_text(label, font, kit::MUTED, most).size.x;
}

// The width of a path area in which the crumbs from `first` on just fit: the last crumb, each
// folder above it with its separator, and the More button unless the root shows too.
float area_fitting(const std::string& path, std::size_t first) {
  const std::vector<Crumb> crumbs = breadcrumb_trail(path);
  float total = label_width(crumbs.back().label, {kit::FontFamily::Semibold, 14}, 1000) + 12;
  for (std::size_t i = first; i + 1 < crumbs.size(); ++i) {
    total += label_width(crumbs[i].label, {kit::FontFamily::Proportional, 14}, 160) + 22;
  }
  return 16 + total + (first == 0 ? 0 : 38);
}

TEST_F(FolderTrailTest, ShowsTheCrumbsThatFitAndFoldsTheRestNearestTheRootFirst) {
  const std::string home = "/home/me/notes";
  const std::string share = "\\\\fileserver\\projects\\plans\\2027\\q1";
  const std::string share_root = "\\\\fileserver\\projects";
  struct Case {
    const char* name;
    std::string path;
    // The width is that which just fits the crumbs from this one on, and this much more.
    std::size_t fitting_from;
    float slack;
    std::vector<std::string> crumbs;
    std::vector<std::string> folded;
  };
  const std::vector<Case> cases{
      {"the root of a Unix machine", "/", 0, 300, {"/"}, {}},
      {"a folder on a drive", "C:\\Users\\me", 0, 300, {"C:", "Users", "me"}, {}},
      {"the home folder of a new pane", "~", 0, 300, {"~"}, {}},
      {"a folder of a share", "\\\\srv\\share\\docs", 0, 300, {"\\\\srv\\share", "docs"}, {}},
      // A folder above the last one shows only with room for the More button beside it, which
      // is wider than a slim root: below that the folder folds with the root.
      {"every crumb just fits", home, 1, 1, {"/", "home", "me", "notes"}, {}},
      {"a point short of the folder below the root", home, 1, -1, {"me", "notes"}, {"home", "/"}},
      {"a point short of a wide root", share, 0, -1, {"plans", "2027", "q1"}, {share_root}},
      {"two crumbs and the More button just fit",
       share,
       2,
       1,
       {"2027", "q1"},
       {"plans", share_root}},
      {"a point short of two crumbs", share, 2, -1, {"q1"}, {"2027", "plans", share_root}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    actions_.clear();
    float width = 0;
    // Text is measured with the fonts of a frame.
    ui_.frame([&] { width = area_fitting(c.path, c.fitting_from) + c.slack; });
    const TrailShown shown = show(c.path, width);
    EXPECT_EQ(shown.crumbs, c.crumbs);
    EXPECT_EQ(shown.folded, c.folded);
    EXPECT_EQ(shown.separators, static_cast<int>(c.crumbs.size()) - 1 + (c.folded.empty() ? 0 : 1));
    EXPECT_TRUE(actions_.empty());
  }
}

TEST_F(FolderTrailTest, TheLastCrumbIsBrightAndTheOthersMuted) {
  ui_.frame(page("C:\\Users\\me", 400));
  ASSERT_TRUE(ui_.find_text("me"));
  EXPECT_EQ(kit::to_string(ui_.find_text("me")->colour), kit::to_string(kit::TEXT));
  EXPECT_EQ(kit::to_string(ui_.find_text("Users")->colour), kit::to_string(kit::MUTED));
  EXPECT_EQ(kit::to_string(ui_.find_text("C:")->colour), kit::to_string(kit::MUTED));
}

TEST_F(FolderTrailTest, LongNamesAreCutAndALongLastNameStandsAloneBesideTheMoreButton) {
  const std::string long_name(120, 'w');
  const float width = 500;
  const TrailShown alone = show("/srv/" + long_name, width);
  ASSERT_EQ(alone.crumbs.size(), 1u);
  EXPECT_TRUE(alone.crumbs[0].ends_with(kit::ELLIPSIS));
  EXPECT_LE(ui_.find_text(alone.crumbs[0])->max.x - ui_.find_text(alone.crumbs[0])->min.x,
            width - 16 - 40 + 1);
  EXPECT_EQ(alone.folded, (std::vector<std::string>{"srv", "/"}));

  const TrailShown above = show("/" + long_name + "/b", 800);
  ASSERT_EQ(above.crumbs.size(), 3u);
  EXPECT_TRUE(above.crumbs[1].ends_with(kit::ELLIPSIS));
  const auto cut = ui_.find_text(above.crumbs[1]);
  ASSERT_TRUE(cut);
  EXPECT_LE(cut->max.x - cut->min.x, 160 + 1);
}

TEST_F(FolderTrailTest, ACrumbOrAMenuEntryAsksForItsFolder) {
  const std::string path = "/home/me/notes";
  const auto draw = page(path, 600);
  ASSERT_TRUE(ui_.click_text("me", draw));
  ASSERT_TRUE(ui_.click_text("notes", draw));
  // The folder on show again: the page loads it anew.
  EXPECT_EQ(actions_, (PageActions{page_action::GoTo{"/home/me"}, page_action::GoTo{path}}));

  actions_.clear();
  float narrow = 0;
  ui_.frame([&] { narrow = area_fitting(path, 0) - 1; });
  const auto folded = page(path, narrow);
  ui_.frame(folded);
  const ImVec2 more{AREA_MIN.x + 19, AREA_MIN.y + 16};
  ui_.click(more, folded);
  ASSERT_TRUE(ui_.click_text("home", folded));
  EXPECT_EQ(actions_, (PageActions{page_action::GoTo{"/home"}}));
  ui_.frame(folded);
  EXPECT_FALSE(ui_.find_text("home")) << "the menu closes with its entry";

  // The button toggles the menu.
  ui_.click(more, folded);
  ui_.frame(folded);
  EXPECT_TRUE(ui_.find_text("home"));
  ui_.click(more, folded);
  ui_.frame(folded);
  EXPECT_FALSE(ui_.find_text("home"));
}

TEST_F(FolderTrailTest, APathWithoutNamesIsPaintedMutedAndTakesNoClick) {
  const auto draw = page(".", 400);
  ui_.frame(draw);
  const auto text = ui_.find_text(".");
  ASSERT_TRUE(text);
  EXPECT_EQ(kit::to_string(text->colour), kit::to_string(kit::MUTED));
  EXPECT_NEAR(text->min.x, AREA_MIN.x + 12, 2);
  ui_.click_text(".", draw);
  EXPECT_TRUE(actions_.empty());
}

} // namespace
} // namespace quorvel::desktop::files
