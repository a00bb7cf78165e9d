// The drawing of the transfers panel: each row's status line, colours, buttons and what they
// ask for, the progress bar, the rows in their order, and the header's counts, badge, fold
// button and "Clear finished".

#include "quorvel/desktop/files/transfers/transfer_panel.h"

#include "quorvel/desktop/kit/palette.h"

#include "quorvel/desktop/testing/headless_ui.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::desktop {
namespace {

using namespace std::chrono_literals;
using testing::HeadlessUi;
// A fixed time handed to the drawing and the summary, so that what they work out from the clock is
// the same on every run.
const base::Clock::time_point PANEL_NOW = base::Clock::time_point{} + 1h;

// The total comes first in the braces: {100, 40} is 40 bytes done of 100. Without a total the size
// is unknown, which differs from a total of zero.
struct Progress {
  std::optional<std::uint64_t> total;
  std::uint64_t done = 0;
};

// Builds a transfer whose row can be found by its text: id 4 is named "f4", and id 0 takes the
// name of its source, "report.pdf". The paths are the same for every id, so rows of several
// transfers differ by name and status.
Transfer make_transfer(std::uint64_t id, TransferStatus status, bool download = true,
                       Progress progress = {}, std::uint32_t keep_both_number = 1) {
  // The status and progress live in a shared state, filled here before the pointer moves into the
  // transfer.
  auto state = std::make_shared<SharedTransferState>();
  state->state.status = std::move(status);
  state->state.total = progress.total;
  state->state.done = progress.done;
  state->state.keep_both_number = keep_both_number;
  TransferDirection direction =
      download ? TransferDirection{TransferDirection::Download{"/srv/report.pdf", "/data/in",
                                                               std::nullopt}}
               : TransferDirection{TransferDirection::Upload{"/data/report.pdf", "/srv/up"}};
  return Transfer{"build-box",
                  std::nullopt,
                  crypto::EndpointId{},
                  id == 0 ? "report.pdf" : "f" + std::to_string(id),
                  std::move(direction),
                  std::move(state),
                  std::make_shared<TransferBatch>(),
                  id,
                  std::nullopt,
                  false};
}

// One row drawn at the top of the page, with its rect and the action of the frame.
struct RowUi {
  // The page keeps a reference to the transfer and a pointer to this object, so the transfer must
  // outlive the row and a RowUi must not be copied or moved. Tests therefore hold the transfer in
  // a named variable and not in a temporary.
  explicit RowUi(const Transfer& transfer)
      : page([this, &transfer] {
          draw_transfer_row(transfer, PANEL_NOW, action);
          // ImGui reports the rect of the last item here, so this has to follow the row's drawing
          // directly.
          min = ImGui::GetItemRectMin();
          max = ImGui::GetItemRectMax();
        }) {
    ui.use_app_style();
    // Drawing once here fills min and max, from which the button positions are worked out before
    // any test moves the pointer.
    ui.frame(page);
  }
  // The centre of the `index`th button from the right, when it is an icon button.
  ImVec2 icon_button(int index) const {
    // Buttons are 28 points wide with gaps of 4, starting 10 points in from the row's right edge.
    // With that edge at 800, button 0 ends at 790 and has its centre at 776; button 1 ends at 758
    // and has its centre at 744.
    const float right = max.x - 10 - static_cast<float>(index) * (28 + 4);
    return {right - 14, (min.y + max.y) / 2};
  }
  // The tooltip the pointer finds at `at`.
  std::vector<std::string> tooltips_at(ImVec2 at, const std::vector<std::string>& candidates) {
    ui.move_mouse(at);
    // The first frame lets ImGui see the pointer at rest, the second draws the tooltip for what it
    // hovers.
    ui.frame(page);
    ui.frame(page);
    std::vector<std::string> found;
    // The result follows the order of the candidates, not the order of drawing.
    for (const std::string& text : candidates) {
      if (ui.find_text(text)) {
        found.push_back(text);
      }
    }
    return found;
  }

  HeadlessUi ui;
  std::optional<TransferRowAction> action;
  ImVec2 min;
  ImVec2 max;
  std::function<void()> page;
};

// Looking for all four at each button also shows that no other button's tooltip is up.
const std::vector<std::string> TOOLTIPS = {"Cancel", "Retry", "Remove from this list",
                                           "Remove, and delete the unfinished file"};

// Each case draws its row in a fresh UI, checks the status line, walks the icon buttons from the
// right, then clicks them. The id in the expected action shows that the row asks for its own
// transfer.
TEST(TransferPanel, EachStatusShowsItsLineInItsColourAndItsButtonsAskForTheirAction) {
  struct Case {
    const char* name;
    Transfer transfer;
    const char* line;
    kit::Colour line_colour;
    // The icon buttons' tooltips, rightmost first.
    std::vector<std::string> icons;
    // What a click on the rightmost icon button asks for.
    std::optional<TransferRowAction> first;
  };
  std::vector<Case> cases;
  cases.push_back({"waiting",
                   make_transfer(3, {TransferStatus::Waiting{}}),
                   "Waiting",
                   kit::MUTED,
                   {"Cancel"},
                   TransferRowAction{TransferRowAction::Cancel{3}}});
  // Sizes are in decimal units: 12300000 bytes read as 12.3 MB.
  cases.push_back({"running",
                   make_transfer(4, {TransferStatus::Running{}}, true, {45600000, 12300000}),
                   "12.3 MB of 45.6 MB",
                   kit::MUTED,
                   {"Cancel"},
                   TransferRowAction{TransferRowAction::Cancel{4}}});
  cases.push_back({"retrying",
                   make_transfer(5, {TransferStatus::Retrying{"lost", 2}}),
                   "build-box is not answering, trying again (attempt 2)…",
                   kit::AMBER,
                   {"Cancel"},
                   TransferRowAction{TransferRowAction::Cancel{5}}});
  cases.push_back({"skipped",
                   make_transfer(6, {TransferStatus::Skipped{}}),
                   "Skipped",
                   kit::MUTED,
                   {},
                   std::nullopt});
  cases.push_back({"finished upload",
                   make_transfer(7, {TransferStatus::Finished{}}, false, {1000, 1000}),
                   "1.0 KB",
                   kit::MUTED,
                   {"Remove from this list"},
                   TransferRowAction{TransferRowAction::Remove{7}}});
  // The offer to delete the unfinished file comes with a download that has bytes done. The
  // cancelled upload below also has 40 of 100 bytes but gets the plain removal. Both tooltips lead
  // to the same Remove action, which carries just the id.
  cases.push_back(
      {"failed download with bytes",
       make_transfer(8, {TransferStatus::Failed{{"Could not download f8", "", {}}, "x"}}, true,
                     {100, 40}),
       "Could not download f8",
       kit::RED,
       {"Remove, and delete the unfinished file", "Retry"},
       TransferRowAction{TransferRowAction::Remove{8}}});
  cases.push_back({"cancelled with nothing done",
                   make_transfer(9, {TransferStatus::Cancelled{}}),
                   "Cancelled",
                   kit::MUTED,
                   {"Remove from this list", "Retry"},
                   TransferRowAction{TransferRowAction::Remove{9}}});
  cases.push_back({"cancelled upload with bytes",
                   make_transfer(10, {TransferStatus::Cancelled{}}, false, {100, 40}),
                   "Cancelled at 40 B. Retry continues from there.",
                   kit::MUTED,
                   {"Remove from this list", "Retry"},
                   TransferRowAction{TransferRowAction::Remove{10}}});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    RowUi row(c.transfer);
    const auto line = row.ui.find_text(c.line);
    ASSERT_TRUE(line);
    EXPECT_EQ(line->colour, c.line_colour);
    // None of these cases is a finished download, the one that gets this button in the next test.
    EXPECT_FALSE(row.ui.find_text("Show in folder"));
    for (std::size_t i = 0; i < c.icons.size(); ++i) {
      EXPECT_EQ(row.tooltips_at(row.icon_button(static_cast<int>(i)), TOOLTIPS),
                std::vector<std::string>{c.icons[i]});
    }
    // The loop above checks nothing for an empty list, so the place of the rightmost button is
    // probed here. The click below must then leave the action empty.
    if (c.icons.empty()) {
      EXPECT_TRUE(row.tooltips_at(row.icon_button(0), TOOLTIPS).empty());
    }
    row.ui.click(row.icon_button(0), row.page);
    EXPECT_EQ(row.action, c.first);
    // The cases with two icon buttons are the failed and cancelled ones, and their second button
    // is Retry.
    if (c.icons.size() == 2) {
      // Cleared so that the Remove of the first click can't be taken for the answer to the second.
      row.action.reset();
      row.ui.click(row.icon_button(1), row.page);
      EXPECT_EQ(row.action, TransferRowAction{TransferRowAction::Retry{c.transfer.id}});
    }
  }
}

TEST(TransferPanel, TextButtonsDecideAndShowTheFinishedFileUnderItsNumberedName) {
  {
    Transfer waiting = make_transfer(11, {TransferStatus::AlreadyExists{}});
    RowUi row(waiting);
    EXPECT_EQ(row.ui.find_text("Already exists. Replace it or keep both?")->colour, kit::AMBER);
    ASSERT_TRUE(row.ui.click_text("Decide", row.page));
    EXPECT_EQ(row.action, TransferRowAction{TransferRowAction::Decide{11}});
  }
  // Id 0 gives the name "report.pdf", and keep-both number 2 turns it into "report (2).pdf". The
  // row's title and the path to show must both carry the number, as that is the name on disk.
  Transfer finished = make_transfer(0, {TransferStatus::Finished{}}, true, {5000, 5000}, 2);
  RowUi row(finished);
  EXPECT_TRUE(row.ui.find_text("report (2).pdf"));
  EXPECT_TRUE(row.ui.find_text("build-box to /data/in"));
  ASSERT_TRUE(row.ui.click_text("Show in folder", row.page));
  EXPECT_EQ(row.action, TransferRowAction{TransferRowAction::ShowInFolder{
                            std::filesystem::path("/data/in/report (2).pdf")}});
  // An upload names the remote folder and then the machine, where a download names the machine and
  // then the local folder.
  Transfer upload = make_transfer(12, {TransferStatus::Waiting{}}, false);
  RowUi upload_row(upload);
  EXPECT_TRUE(upload_row.ui.find_text("to /srv/up on build-box"));
}

TEST(TransferPanel, ARowTellsWhyItRetriesOrFailedWhenThePointerRestsOnIt) {
  struct Case {
    const char* name;
    TransferStatus status;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"retrying",
       {TransferStatus::Retrying{"connection lost: timed out", 2}},
       {"connection lost: timed out"}},
      {"failed with advice",
       {TransferStatus::Failed{{"Could not download f1", "Try again later.", {}}, "x"}},
       {"Could not download f1", "Try again later."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Transfer transfer = make_transfer(1, c.status);
    RowUi row(transfer);
    // A failed row already shows its message as the status line, so the tooltip raises the count
    // from 1 to 2. The reason for a retry isn't in the row, so there it goes from 0 to 1.
    // Comparing with the count before covers both.
    const std::size_t before = row.ui.find_texts(c.lines.front()).size();
    // This point lies near the row's left end, away from the buttons, whose own tooltips would
    // show instead.
    row.ui.move_mouse(ImVec2(row.min.x + 50, row.min.y + 12));
    row.ui.frame(row.page);
    row.ui.frame(row.page);
    EXPECT_EQ(row.ui.find_texts(c.lines.front()).size(), before + 1);
    EXPECT_TRUE(row.ui.find_text(c.lines.back()));
  }
}

// The progress bar's fill right of the texts, in the status colour.
std::optional<testing::Bounds> bar_of(const RowUi& row, kit::Colour colour) {
  std::optional<testing::Bounds> bounds;
  for (const ImDrawVert& vertex : row.ui.vertices_in(colour)) {
    if (vertex.pos.x < row.min.x + 60) {
      continue; // the status icon
    }
    // The first vertex starts the bounds as a single point. With no vertex the result stays empty,
    // which tells a missing fill from one of no width.
    if (!bounds) {
      bounds = testing::Bounds{vertex.pos, vertex.pos};
    }
    bounds->min =
        ImVec2(std::min(bounds->min.x, vertex.pos.x), std::min(bounds->min.y, vertex.pos.y));
    bounds->max =
        ImVec2(std::max(bounds->max.x, vertex.pos.x), std::max(bounds->max.y, vertex.pos.y));
  }
  return bounds;
}

TEST(TransferPanel, TheProgressBarShowsWhatIsDoneAndIsNeverThinnerThanSixPoints) {
  struct Case {
    const char* name;
    Progress progress;
    std::optional<float> width;
  };
  // The fill is 130 points times done over total, kept between 6 and 130. 500 of 1000 gives 65,
  // 5000 of 1000 would give 650 and is held at 130, and one byte of a gigabyte is raised to 6.
  // With no total or nothing done there is no fill at all.
  const Case cases[] = {
      {"one byte of a gigabyte", {1000000000, 1}, 6.0f},
      {"half", {1000, 500}, 65.0f},
      {"more than the total", {1000, 5000}, 130.0f},
      {"no total", {std::nullopt, 5000}, std::nullopt},
      {"nothing done", {1000, 0}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Transfer transfer = make_transfer(1, {TransferStatus::Running{}}, true, c.progress);
    RowUi row(transfer);
    const auto bar = bar_of(row, kit::ACCENT);
    ASSERT_EQ(bar.has_value(), c.width.has_value());
    if (c.width) {
      EXPECT_NEAR(bar->max.x - bar->min.x, *c.width, 0.5f);
      EXPECT_NEAR(bar->max.y - bar->min.y, 6.0f, 0.5f);
      // The track ends 14 points left of the cancel button.
      EXPECT_NEAR(bar->min.x + 130, row.max.x - 10 - 28 - 14, 0.5f);
    }
  }
}

// The transfers are added out of order on purpose: the one to decide on comes first, then the
// running, the waiting and the finished one. Among the waiting, f3 stands above f7 although f7 was
// added before it.
TEST(TransferPanel, RowsComeInTheirOrderAndAFoldedPanelShowsOnlyItsHeader) {
  std::vector<Transfer> transfers;
  transfers.push_back(make_transfer(1, {TransferStatus::Finished{}}));
  transfers.push_back(make_transfer(7, {TransferStatus::Waiting{}}));
  transfers.push_back(make_transfer(2, {TransferStatus::Running{}}));
  transfers.push_back(make_transfer(5, {TransferStatus::AlreadyExists{}}));
  transfers.push_back(make_transfer(3, {TransferStatus::Waiting{}}));
  TransfersPanelState panel;
  const TransferSummary summary = summarize_transfers(transfers, PANEL_NOW);
  HeadlessUi ui;
  TransferPanelAsked asked;
  auto page = [&] {
    // The answer is replaced on every frame, so a test has to read it before drawing another one.
    asked = draw_transfer_rows(panel, transfers, summary, PANEL_NOW);
  };
  ui.frame(page);
  std::vector<float> tops;
  for (const char* name : {"f5", "f2", "f3", "f7", "f1"}) {
    const auto drawn = ui.find_text(name);
    ASSERT_TRUE(drawn) << name;
    tops.push_back(drawn->min.y);
  }
  for (std::size_t i = 1; i < tops.size(); ++i) {
    EXPECT_NEAR(tops[i] - tops[i - 1], 50.0f, 0.5f);
  }
  // The first row starts under the 38-point header strip.
  EXPECT_GT(tops[0], ui.find_text("Transfers")->max.y);

  // Kept from this frame because the fold button has no text of its own and is located from this
  // label.
  const auto clear = ui.find_text("Clear finished");
  ASSERT_TRUE(clear);
  ASSERT_TRUE(ui.click_text("Clear finished", page));
  EXPECT_TRUE(asked.clear_finished);

  // The fold button is the header's rightmost control, right of "Clear finished".
  const ImVec2 fold(clear->max.x + 6 + 4 + 14, (clear->min.y + clear->max.y) / 2);
  // The centre of the fold button lies 24 points right of the label's end and level with its
  // middle.
  ui.move_mouse(fold);
  ui.frame(page);
  ui.frame(page);
  EXPECT_TRUE(ui.find_text("Hide transfers")) << fold.x << "," << fold.y;
  ui.click(fold, page);
  EXPECT_TRUE(panel.collapsed);
  // The pointer still rests on the button, so the tooltip now shown has to be the one for the
  // folded state.
  ui.frame(page);
  ui.frame(page);
  EXPECT_TRUE(ui.find_text("Show transfers"));
  EXPECT_TRUE(ui.find_text("Transfers"));
  EXPECT_FALSE(ui.find_text("f5"));
  EXPECT_FALSE(ui.find_text("f1"));
}

TEST(TransferPanel, TheHeaderCountsWhatIsThereAndOffersToClearOnlyEndedTransfers) {
  struct Case {
    TransferSummary summary;
    const char* counts;
    const char* badge;
    bool clear;
  };
  // The summary's numbers are, in order, running, waiting, to decide, finished, stopped and bytes
  // per second. Counts of zero are left out of the line, as is a speed of zero. The line groups
  // thousands, as in "1,234", while the badge doesn't, as in "1500". Clearing is offered once
  // something has finished or stopped; running and waiting transfers alone don't bring it up.
  const Case cases[] = {
      {{1234, 3, 0, 0, 0, 2500000}, "1,234 running · 3 waiting · 2.5 MB/s", nullptr, false},
      {{0, 0, 0, 0, 2, 0}, "2 stopped", nullptr, true},
      {{2, 0, 1500, 1, 0, 0}, "2 running · 1 finished", "1500 to decide", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.counts);
    HeadlessUi ui;
    bool collapsed = false;
    ui.frame([&] { draw_transfer_header(c.summary, collapsed); });
    const auto counts = ui.find_text(c.counts);
    ASSERT_TRUE(counts);
    EXPECT_EQ(counts->colour, kit::MUTED);
    if (c.badge != nullptr) {
      EXPECT_EQ(ui.find_text(c.badge)->colour, kit::AMBER);
    }
    // Comparing presence with the flag also catches a button that shows when there is nothing to
    // clear.
    EXPECT_EQ(ui.find_text("Clear finished").has_value(), c.clear);
  }
}

} // namespace
} // namespace quorvel::desktop
