/*
 * Follows a file dialog from what the system hands back to the outcome a page reads, and checks
 * how a file is shown in its folder. Dialogs run on a desktop loop and leave their outcome in a
 * slot, so the tests run an io_context until the slot fills. What is expected depends on whether
 * the loop has windows. Showing a file is tested with a fake opener placed first in PATH and,
 * where a test desktop can be had, with a file manager service on its bus.
 */
#include "quorvel/desktop/file_dialogs/native_dialogs.h"

#include "quorvel/desktop/testing/test_desktop.h"

#include "quorvel/base/error.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

namespace quorvel::desktop::native_dialogs_test {
namespace {

using Kind = sys::FileDialogKind;
using Paths = std::vector<std::filesystem::path>;

// No dialog is opened here: the rows give the system's answer directly. An empty list and a
// relative path both count as nothing chosen, while an error keeps its text unchanged.
TEST(NativeDialogs, TurnWhatTheDialogGaveIntoTheOutcome) {
  struct Case {
    const char* what;
    Kind kind;
    base::Result<Paths> chosen;
    DialogOutcome outcome;
  };
  const Case cases[] = {
      {"closed", Kind::OpenFiles, Paths{}, {DialogOutcome::NothingChosen{}}},
      {"three files",
       Kind::OpenFiles,
       Paths{"/home/a/1", "/home/a/2", "/home/a/3"},
       {DialogOutcome::Chosen{{"/home/a/1", "/home/a/2", "/home/a/3"}}}},
      {"a folder", Kind::ChooseFolder, Paths{"/home/a"}, {DialogOutcome::Chosen{{"/home/a"}}}},
      {"a relative folder", Kind::ChooseFolder, Paths{"a"}, {DialogOutcome::NothingChosen{}}},
      // It would be written into the app's working folder.
      {"a relative save path",
       Kind::SaveFile,
       Paths{"report.txt"},
       {DialogOutcome::NothingChosen{}}},
      {"a save path",
       Kind::SaveFile,
       Paths{"/home/a/report.txt"},
       {DialogOutcome::Chosen{{"/home/a/report.txt"}}}},
      {"no display",
       Kind::SaveFile,
       base::Error("file dialogs are not available on this system: no display"),
       {DialogOutcome::Error{"file dialogs are not available on this system: no display"}}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    EXPECT_EQ(dialog_outcome(test.kind, test.chosen), test.outcome);
  }
}

// Runs `io` until `slot` holds an outcome, at most a few seconds.
std::optional<DialogOutcome> wait_for(boost::asio::io_context& io,
                                      TypedActionSlot<DialogOutcome>& slot,
                                      std::chrono::milliseconds most) {
  const auto deadline = std::chrono::steady_clock::now() + most;
  while (std::chrono::steady_clock::now() < deadline) {
    // run_for does nothing on a stopped context, so each round has to restart it first.
    io.restart();
    io.run_for(std::chrono::milliseconds(20));
    // take() empties the slot, so an outcome can be read from it once.
    if (std::optional<base::Result<DialogOutcome>> outcome = slot.take()) {
      EXPECT_TRUE(*outcome);
      return *outcome ? std::optional(**outcome) : std::nullopt;
    }
  }
  return std::nullopt;
}

// Without a display the dialog cannot be shown, whatever its kind; with one it stays open (no
// quick answer is taken for a missing chooser) until the page gives up on it, which closes it.
TEST(NativeDialogs, FailOnlyWithoutADisplayAndAnAbortDeliversNothing) {
  boost::asio::io_context io;
  // Keeps io from running out of work, so each round of wait_for really waits its 20 ms instead of
  // returning at once and spinning.
  auto work = boost::asio::make_work_guard(io);
  const std::shared_ptr<sys::DesktopLoop> loop = sys::DesktopLoop::start();
  const ActionRunner runner{io.get_executor(), {}};
  // All three are started before the first is waited for, so they are under way side by side.
  StartedTypedAction<DialogOutcome> dialogs[] = {
      pick_files_to_upload(runner, loop),
      pick_download_folder(runner, loop, ""),
      pick_save_path(runner, loop, "/tmp", "report.txt"),
  };
  for (StartedTypedAction<DialogOutcome>& dialog : dialogs) {
    if (!loop->has_windows()) {
      const std::optional<DialogOutcome> outcome =
          wait_for(io, *dialog.slot, std::chrono::seconds(10));
      ASSERT_TRUE(outcome);
      EXPECT_EQ(*outcome, (DialogOutcome{DialogOutcome::Error{
                              "file dialogs are not available on this system: no display"}}));
      continue;
    }
    // An open dialog must stay silent for these 300 ms; an early outcome would mean that it was
    // never shown.
    EXPECT_FALSE(wait_for(io, *dialog.slot, std::chrono::milliseconds(300)));
    dialog.task.abort();
    // The abort still fills the slot, with the same outcome as a dialog closed without a choice,
    // so whoever waits on the slot is not left hanging.
    EXPECT_EQ(wait_for(io, *dialog.slot, std::chrono::seconds(5)),
              DialogOutcome{DialogOutcome::NothingChosen{}});
  }
}

// A folder with an opener in it that writes down its arguments, one a line.
struct FakeOpener {
  // The process number keeps test processes that run at the same time out of each other's folder.
  std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("qv-opener-" + std::to_string(::getpid()));
  // getenv gives null for an unset variable, which must not go into a std::string.
  std::string old_path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  FakeOpener() {
    std::filesystem::create_directories(folder);
    const std::filesystem::path opener = folder / "xdg-open";
    std::ofstream(opener) << "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > \"$0.args\"\n";
    // The file needs the execute bit, or the search through PATH passes it over.
    std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
    // Before the system's own, which the desktop's services need for their shell commands.
    ::setenv("PATH", (folder.string() + ":" + old_path).c_str(), 1);
  }
  ~FakeOpener() {
    ::setenv("PATH", old_path.c_str(), 1);
    std::filesystem::remove_all(folder);
  }
  // Waits up to 200 times 10 ms, about 2 seconds, for the opener's file, since the opener runs as
  // a process of its own. The shell creates the file before it writes to it, so a short pause
  // follows. If the opener never ran, the text is empty.
  std::string arguments() const {
    const std::filesystem::path written = folder / "xdg-open.args";
    for (int i = 0; i < 200 && !std::filesystem::exists(written); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::ifstream in(written);
    return {std::istreambuf_iterator<char>(in), {}};
  }
};

// Shows `file` as a page would, on a runtime of its own.
base::Result<void> reveal(std::shared_ptr<sys::DesktopLoop> loop,
                          const std::filesystem::path& file) {
  boost::asio::io_context io;
  auto done =
      boost::asio::co_spawn(io, reveal_in_explorer(std::move(loop), file), boost::asio::use_future);
  io.run_for(std::chrono::seconds(30));
  // Asks without waiting: get() on an unfinished future would block for good, as nothing runs io
  // any more.
  if (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    return base::Error("the reveal hung");
  }
  return done.get();
}

TEST(ShowInFolder, OpensTheFileFolderAsOneArgumentAndSaysWhenTheFileIsGone) {
  FakeOpener opener;
  // The name has spaces, a semicolon and a command substitution. Passed through a shell it would
  // be split or run; passed as one argument it comes back as one line.
  const std::filesystem::path folder = opener.folder / "my downloads; $(rm -rf x)";
  std::filesystem::create_directories(folder);
  const std::filesystem::path file = folder / "report final.pdf";
  std::ofstream(file) << "x";
  // Without a desktop loop there is no file manager service to ask, so the opener is what runs.
  ASSERT_TRUE(reveal(nullptr, file));
  EXPECT_EQ(opener.arguments(), folder.string() + "\n");

  std::filesystem::remove(file);
  // The file is looked for before anything is opened, and the error names the file and not its
  // folder.
  const base::Result<void> gone = reveal(nullptr, file);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().chain_text(), file.string() + " is no longer there");

  std::ofstream(file) << "x";
  ::setenv("PATH", (opener.folder / "empty").c_str(), 1);
  // PATH now names a folder that does not exist, so no opener can be found; the fixture's
  // destructor puts the old value back.
  const base::Result<void> no_opener = reveal(nullptr, file);
  ASSERT_FALSE(no_opener);
  // rfind with position 0 tests the beginning alone, as the rest of the text comes from the
  // system.
  EXPECT_EQ(no_opener.error().chain_text().rfind("Could not open the file manager: ", 0), 0u)
      << no_opener.error().chain_text();
}

// With the desktop loop the file manager service on the session bus is asked to select the file;
// while no such service runs the folder opener stands in.
TEST(ShowInFolder, AsksTheFileManagerServiceToSelectTheFileAndElseOpensTheFolder) {
  std::string why;
  testing::TestDesktop* desktop = testing::test_desktop(why);
  if (desktop == nullptr) {
    GTEST_SKIP() << why;
  }
  FakeOpener opener;
  const std::filesystem::path folder = opener.folder / "my downloads";
  std::filesystem::create_directories(folder);
  const std::filesystem::path file = folder / "report final.pdf";
  std::ofstream(file) << "x";
  const std::shared_ptr<sys::DesktopLoop> loop = sys::DesktopLoop::start();

  // The service is not running yet, so this round has to end at the opener.
  ASSERT_TRUE(reveal(loop, file));
  EXPECT_EQ(opener.arguments(), folder.string() + "\n");

  // Clears the trace of the first round, so that a file found at the end could come from the
  // second round alone.
  std::filesystem::remove(opener.folder / "xdg-open.args");
  ASSERT_TRUE(desktop->bus.start_file_manager());
  ASSERT_TRUE(reveal(loop, file));
  ASSERT_TRUE(testing::wait_until([&] {
    return desktop->bus.file_manager_log().find("ShowItems") != std::string::npos;
  })) << desktop->bus.file_manager_log();
  // The service gets a file URI and not a path, so each space in the names arrives as %20.
  EXPECT_NE(desktop->bus.file_manager_log().find("file://" + opener.folder.string() +
                                                 "/my%20downloads/report%20final.pdf"),
            std::string::npos)
      << desktop->bus.file_manager_log();
  // Gives an unwanted opener time to write its file before its absence is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(std::filesystem::exists(opener.folder / "xdg-open.args"));
}

TEST(ShowInFolder, RunsAsAPageActionWithTheTextOfItsFailure) {
  boost::asio::io_context io;
  const std::filesystem::path missing = "/nonexistent/qv/report.pdf";
  StartedAction reveal =
      start_reveal_in_folder(ActionRunner{io.get_executor(), {}}, nullptr, missing);
  // Returns as soon as the action is done, since no guard keeps io busy; 2 seconds is the upper
  // limit.
  io.run_for(std::chrono::seconds(2));
  EXPECT_EQ(reveal.slot->outcome(), ActionSlot::Outcome(ActionSlot::Failed{
                                        "/nonexistent/qv/report.pdf is no longer there"}));
}

} // namespace
} // namespace quorvel::desktop::native_dialogs_test
