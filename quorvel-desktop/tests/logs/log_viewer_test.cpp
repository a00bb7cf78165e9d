/*
 * Draws the log panel in a headless UI, clicks it by its texts and checks both the screen and the
 * files on disk. Reading and emptying run as tasks on an io_context and a pool of one thread, so
 * their results appear only some frames later. frames_until() therefore takes turns between
 * running tasks and drawing until a condition holds. Code that draws without it sees the state
 * while a task is still pending, and several checks rely on that.
 */
#include "quorvel/desktop/logs/log_viewer.h"

#include "quorvel/desktop/testing/headless_ui.h"

#include "quorvel/base/testing/temp_folder.h"
#include "quorvel/base/testing/text_file.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

namespace quorvel::desktop {
namespace {

namespace fs = std::filesystem;
using base::testing::read_text;
using base::testing::TempFolder;
using base::testing::write_text;
using testing::HeadlessUi;

// A viewer of this app's logs drawn the way a page draws it, its tasks run between frames.
class LogViewerFrames : public ::testing::Test {
protected:
  // This computer's logs are read with a null node and key. `repaint` stays empty because the
  // tests draw each frame themselves.
  LogsReach reach() {
    return LogsReach{.runtime = io_.get_executor(),
                     .blocking = pool_.get_executor(),
                     .repaint = {},
                     .node = nullptr,
                     .key = nullptr};
  }

  // Frames until `done` holds, running the tasks between them.
  void frames_until(LogViewer& viewer, const std::function<bool()>& done) {
    // At most 200 rounds of 5 ms, about one second of task time, so a task that never ends fails
    // the check below instead of hanging.
    for (int frame = 0; frame < 200 && !done(); ++frame) {
      // Needed in each round, as run_for() returns at once on a context that stopped when it ran
      // out of work.
      io_.restart();
      io_.run_for(std::chrono::milliseconds(5));
      ui_.frame(page(viewer));
    }
    // A fatal failure leaves only this helper, so the calling test goes on with its next line.
    ASSERT_TRUE(done());
  }

  // The returned function holds a reference, so the viewer must outlive it. Each drawing stores in
  // `open_` whether the panel wants to stay open.
  std::function<void()> page(LogViewer& viewer) {
    return [this, &viewer] {
      open_ = show_machine_logs_panel(viewer, toasts_);
    };
  }

  TempFolder folder_;
  boost::asio::io_context io_;
  // Destroyed before `io_` and `folder_`, which are declared above it. Its destructor joins the
  // thread, so no pool work outlives them.
  boost::asio::thread_pool pool_{1};
  HeadlessUi ui_{{1000, 800}};
  Toasts toasts_;
  bool open_ = true;
};

TEST_F(LogViewerFrames, ShowsTheEndOfThisAppsNewestLogAndClearsOnlyAfterTheQuestion) {
  const fs::path log = folder_.path() / "app.log";
  write_text(log, "starting\nlast line of today\n");
  write_text(folder_.path() / "app.old.log", "yesterday\n");
  // Two files written right after each other could get the same time. A whole day between them
  // makes "app.log" surely the newest.
  fs::last_write_time(folder_.path() / "app.old.log",
                      fs::last_write_time(log) - std::chrono::hours(24));

  LogViewer viewer = open_app_log_viewer(reach(), log);
  // No task of `io_` runs around these two frames, so the fetch is still open and the waiting text
  // must show.
  ui_.frame(page(viewer));
  ui_.frame(page(viewer));
  EXPECT_TRUE(ui_.find_text("Logs of this computer"));
  EXPECT_TRUE(ui_.find_text("Asking the machine…"));
  frames_until(viewer, [&] { return ui_.find_text("last line of today").has_value(); });
  EXPECT_TRUE(ui_.find_text("The end of what this app wrote on this computer."));
  EXPECT_TRUE(ui_.find_text("app (older)"));
  EXPECT_FALSE(ui_.find_text("yesterday"));

  ASSERT_TRUE(ui_.click_text("app (older)", page(viewer)));
  ui_.frame(page(viewer));
  // The tasks did not run since the click, so the older log's text had already been fetched with
  // the first one.
  EXPECT_TRUE(ui_.find_text("yesterday"));

  ASSERT_TRUE(ui_.click_text("Clear", page(viewer)));
  ui_.frame(page(viewer));
  EXPECT_TRUE(ui_.find_text("Clear Quorvel's logs on this computer? This cannot be undone."));
  // The question itself begins with "Clear", so this check relies on find_text matching a whole
  // text. It shows that the button is gone while the question stands.
  EXPECT_FALSE(ui_.find_text("Clear"));
  // The first click only asks; the file must be untouched until the answer.
  EXPECT_EQ(read_text(log), "starting\nlast line of today\n");

  ASSERT_TRUE(ui_.click_text("Yes, clear them", page(viewer)));
  EXPECT_TRUE(viewer.clearing.has_value());
  ASSERT_TRUE(ui_.click_text("Clear", page(viewer)));
  EXPECT_FALSE(viewer.confirming) << "Clear waits while an emptying runs";

  // Waits for the toast and also for the end of the fetch that follows the emptying, as the panel
  // shows the emptied text only after that.
  frames_until(viewer, [&] { return !toasts_.shown().empty() && !viewer.fetch; });
  EXPECT_EQ(toasts_.shown().back().text, "2 logs of this computer cleared");
  EXPECT_EQ(read_text(log), "");
  // The files are emptied and not deleted.
  EXPECT_EQ(fs::file_size(folder_.path() / "app.old.log"), 0u);
  EXPECT_TRUE(ui_.find_text("(empty)"));
  EXPECT_TRUE(open_);

  ASSERT_TRUE(ui_.click_text("Close", page(viewer)));
  EXPECT_FALSE(open_);
}

TEST_F(LogViewerFrames, APageSlotReplacedOrDroppedWhileItsViewerReadsAbortsOnlyThatRead) {
  write_text(folder_.path() / "app.log", "line\n");
  std::optional<LogViewer> slot;
  slot = open_app_log_viewer(reach(), folder_.path() / "app.log");
  ASSERT_TRUE(slot->fetch.has_value());
  // Holding the first slot keeps its memory in use, so the new slot cannot get the same address
  // and the comparison below means something.
  const std::shared_ptr<TypedActionSlot<FetchedLogs>> first = slot->fetch->slot;
  // Replaces a viewer whose read has not been taken yet.
  slot = open_app_log_viewer(reach(), folder_.path() / "app.log");
  ASSERT_TRUE(slot->fetch.has_value());
  EXPECT_NE(slot->fetch->slot, first) << "the replaced viewer's read is not the one awaited";
  frames_until(*slot, [&] { return !slot->fetch; });
  // Only "app.log" was written, so the older log is left out of the files.
  EXPECT_EQ(slot->files.size(), 1u);
  slot.reset();
}

TEST_F(LogViewerFrames, WithoutLogFilesSaysThereAreNoneAndOffersNoCopy) {
  LogViewer viewer = open_app_log_viewer(reach(), folder_.path() / "app.log");
  frames_until(viewer, [&] { return !viewer.fetch; });
  // The condition can come true within the frame that took the result, so one more frame draws the
  // outcome.
  ui_.frame(page(viewer));
  EXPECT_TRUE(ui_.find_text(
      "There are no logs of Quorvel there yet. Programs that were updated begin to write them."));
  EXPECT_FALSE(ui_.find_text("Copy"));
  EXPECT_TRUE(ui_.find_text("Load again"));
}

TEST_F(LogViewerFrames, AMachineWithoutTheWritePermissionOffersNoClearAndKeepsItsListOnAFailure) {
  LogViewer viewer;
  // Filled by hand with no fetch started: it stands for a list that was loaded before and a later
  // read that failed.
  viewer.title = "nas";
  viewer.source = RemoteMachineLogs{};
  viewer.files = {proto::LogFile{
      .name = "agent", .path = "/var/log/quorveld/agent.log", .size = 5, .text = "ready"}};
  // Runs parallel to `files`, with one list of lines for each file, so both must be set together.
  viewer.lines = {split_log_lines("ready")};
  viewer.error = "the agent is too old for this; update Quorvel there";
  viewer.reach = reach();
  ui_.frame(page(viewer));
  ui_.frame(page(viewer));
  EXPECT_TRUE(ui_.find_text("Logs of nas"));
  EXPECT_TRUE(ui_.find_text("Close"));
  EXPECT_FALSE(ui_.find_text("Clear"));
  EXPECT_TRUE(ui_.find_text("ready"));
  // The error and the log's text are drawn in the same frame, so a failed read does not take away
  // what was already there.
  EXPECT_TRUE(ui_.find_text(
      "Could not read the logs. the agent is too old for this; update Quorvel there"));
  EXPECT_TRUE(ui_.find_text("/var/log/quorveld/agent.log · 5 B"));
}

} // namespace
} // namespace quorvel::desktop
