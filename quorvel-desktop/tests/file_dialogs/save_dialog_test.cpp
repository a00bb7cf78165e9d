/*
 * Starts a save dialog as a page action and follows its slot in whichever surroundings the test
 * runs. Without a display the slot fails with a text for the person; with one it stays running
 * until the task is aborted, and then fails as well.
 */
#include "quorvel/desktop/file_dialogs/save_dialog.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <thread>

namespace quorvel::desktop::save_dialog_test {
namespace {

// Runs `io` until `slot` holds an outcome, at most a few seconds.
ActionSlot::Outcome wait_for(boost::asio::io_context& io, const ActionSlot& slot) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // An action slot always has an outcome to read, so Running is what says to go on waiting.
  while (std::holds_alternative<ActionSlot::Running>(slot.outcome()) &&
         std::chrono::steady_clock::now() < deadline) {
    io.restart();
    io.run_for(std::chrono::milliseconds(20));
  }
  return slot.outcome();
}

TEST(SaveDialog, WithoutADisplayItFailsAndWithOneAnAbortClosesIt) {
  boost::asio::io_context io;
  // With the guard each round of wait_for lasts its 20 ms even when nothing is due.
  auto work = boost::asio::make_work_guard(io);
  const std::shared_ptr<sys::DesktopLoop> loop = sys::DesktopLoop::start();
  StartedAction save = start_save_dialog(ActionRunner{io.get_executor(), {}}, loop, "report.txt");
  if (!loop->has_windows()) {
    const ActionSlot::Outcome outcome = wait_for(io, *save.slot);
    ASSERT_TRUE(std::holds_alternative<ActionSlot::Failed>(outcome));
    EXPECT_EQ(std::get<ActionSlot::Failed>(outcome).text,
              "file dialogs are not available on this system: no display");
    return;
  }
  // The dialog is open on the desktop; the page gives up on it.
  io.restart();
  io.run_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(std::holds_alternative<ActionSlot::Running>(save.slot->outcome()));
  save.task.abort();
  const ActionSlot::Outcome outcome = wait_for(io, *save.slot);
  EXPECT_TRUE(std::holds_alternative<ActionSlot::Failed>(outcome));
  // A dialog that was given up leaves no folder to be remembered.
  EXPECT_EQ(last_file_dialog_folder(), std::filesystem::path());
}

} // namespace
} // namespace quorvel::desktop::save_dialog_test
