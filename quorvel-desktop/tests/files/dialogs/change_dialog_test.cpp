// The new name, move and delete dialogs drawn headless over a machine double: what they let the
// person confirm, the changes they send, and what becomes of the outcome.

#include "quorvel/desktop/files/dialogs/change_dialog.h"

#include "quorvel/desktop/kit/palette.h"

#include "quorvel/desktop/testing/headless_ui.h"

#include "quorvel/base/clock.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::desktop::change_dialog_test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::HeadlessUi;

// A machine that carries out changes after a moment, refuses the paths it is told to, and
// records what it was sent.
struct MachineDouble {
  // Keyed by the path change_path gives; a path that is not listed here succeeds.
  std::map<std::string, proto::AgentErrorCode> refused;
  // In the order the changes started, including those that are refused later.
  std::vector<FileChange> sent;
  // Each change waits for this long; a test holds changes under way with a long one.
  std::chrono::milliseconds delay{1};
  // Listings by full path. A path without one is answered as a folder that is gone.
  std::map<std::string, files::Listing> folders;
};

asio::awaitable<base::Result<void>> carry_out(std::shared_ptr<MachineDouble> machine,
                                              FileChange change) {
  // Recorded before the wait, so a test can see a change that is still under way.
  machine->sent.push_back(change);
  asio::steady_timer timer(co_await asio::this_coro::executor, machine->delay);
  (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  // Looked up only after the delay, so a refusal arrives as late as a success would.
  const auto refused = machine->refused.find(change_path(change));
  if (refused != machine->refused.end()) {
    co_return proto::ErrorBody{refused->second, "refused"}.to_error();
  }
  co_return base::Result<void>();
}

asio::awaitable<base::Result<files::ListingOutcome>> list_of(std::shared_ptr<MachineDouble> machine,
                                                             std::string path) {
  const auto found = machine->folders.find(path);
  if (found == machine->folders.end()) {
    // A missing folder is a successful result that carries an error text, as the listing itself
    // did get an answer.
    co_return files::ListingOutcome{files::FileErrorText{"It is no longer on nas", path, {}}};
  }
  co_return files::ListingOutcome{found->second};
}

files::ListedEntry entry(std::string name, proto::FileKind kind = proto::FileKind::File) {
  // The copy has to be made first, since the name is moved from on the next line.
  std::string lower = name;
  return files::ListedEntry{{}, std::move(name), std::move(lower), 3, kind};
}

// What the dialog asked for over the frames of one step.
struct Asked {
  bool close = false;
  std::vector<std::string> changed_folders;
  std::optional<std::string> open_text_file;
  std::optional<std::string> failure_toast;
  bool finished = false;

  // Merges the requests of one frame into those seen so far. A single frame reports a request and
  // the next one no longer does, so close and finished stay set, and the optional values are only
  // replaced by new ones.
  void add(ChangeDialogAsked asked) {
    close = close || asked.close;
    // The changed folders are taken along with an outcome and ignored on frames without one.
    if (asked.outcome) {
      finished = true;
      changed_folders = std::move(asked.changed_folders);
    }
    if (asked.open_text_file) {
      open_text_file = std::move(asked.open_text_file);
    }
    if (asked.failure_toast) {
      failure_toast = std::move(asked.failure_toast);
    }
  }
};

class ChangeDialogTest : public ::testing::Test {
protected:
  // Built anew for every frame, so a test that changes entries_ between frames affects the next
  // one.
  ChangeDialogContext context() {
    return ChangeDialogContext{ActionRunner{io_.get_executor(), {}},
                               [machine = machine_](const files::MachineTarget&) -> ChangeSender {
                                 // Each sender shares ownership of the machine, and the password
                                 // is dropped because the machine does not check it.
                                 return [machine](FileChange change, std::optional<std::string>) {
                                   return carry_out(machine, std::move(change));
                                 };
                               },
                               &loader_, files::SortSetting{}, entries_};
  }

  // The returned function keeps a reference to the dialog, which must outlive it.
  std::function<void()> page(ChangeDialog& dialog) {
    return [this, &dialog] {
      // Once the dialog has asked to close it is no longer shown, so the requests gathered up to
      // then stay as they are.
      if (!asked_.close) {
        asked_.add(show_change_dialog(dialog, context()));
      }
    };
  }

  // Lets the machine and the dialog's actions run, a frame at a time, until `done` holds.
  void run_until(ChangeDialog& dialog, const std::function<bool()>& done) {
    // The condition is tested before each round, so nothing runs when it already holds. Otherwise
    // up to 500 rounds of at most 2 ms each give the actions about a second before the test fails.
    for (int i = 0; i < 500 && !done(); ++i) {
      // Needed each round, as a context that ran out of work would otherwise ignore work the last
      // frame added.
      io_.restart();
      io_.run_for(2ms);
      // Outcomes and listings are picked up while the dialog is drawn, so running the context
      // alone would never make the condition true.
      ui_.frame(page(dialog));
    }
    // Ends only this helper when it fails; the test that called it carries on with its next line.
    ASSERT_TRUE(done());
  }

  static files::MachineTarget nas() { return files::MachineTarget{"nas", std::nullopt, {}}; }

  HeadlessUi ui_;
  asio::io_context io_;
  base::ManualClock clock_;
  std::shared_ptr<MachineDouble> machine_ = std::make_shared<MachineDouble>();
  // Uses the context, the machine and the clock, so it must stay declared after them.
  files::FolderLoader loader_{
      ActionRunner{io_.get_executor(), {}},
      [machine = machine_](files::MachineTarget, std::string path, std::optional<std::string>) {
        return list_of(machine, std::move(path));
      },
      &clock_};
  std::vector<files::ListedEntry> entries_;
  Asked asked_;
};

TEST_F(ChangeDialogTest, ARenameIsCheckedByTheFolderRulesOfItsMachine) {
  struct Case {
    const char* what;
    // The only input that differs between machines: the rules follow from the form of the path.
    std::string folder;
    // The rename is sent from the old path to this one; none when it is refused.
    std::optional<std::string> sent_to;
  };
  const std::vector<Case> cases = {
      {"a Windows folder folds ASCII case", "C:\\Users\\a", std::nullopt},
      {"a Linux folder keeps case", "/home/a", "/home/a/report.TXT"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    machine_->sent.clear();
    asked_ = {};
    // The first entry is the one renamed and is skipped. "report.TXT" matches "REPORT.txt" once
    // ASCII case is folded, so it clashes in the Windows folder, while the Linux folder sees two
    // different names.
    entries_ = {entry("Report.txt"), entry("REPORT.txt")};
    ChangeDialog dialog = rename_dialog(nas(), test.folder, "Report.txt", false);
    // Set directly instead of typed, so the check has to read the name at drawing time and not
    // only after an edit.
    dialog.name = "report.TXT";
    ui_.frame(page(dialog));
    ui_.frame(page(dialog));
    const auto message = ui_.find_text("There is already \u201creport.TXT\u201d here");
    EXPECT_EQ(message.has_value(), !test.sent_to.has_value());
    if (message) {
      EXPECT_EQ(message->colour, kit::AMBER);
    }
    ASSERT_TRUE(ui_.click_text("Rename", page(dialog)));
    // A refused name starts nothing and so has no outcome to wait for; the condition then holds at
    // once.
    run_until(dialog, [&] { return !test.sent_to || asked_.finished; });
    if (!test.sent_to) {
      EXPECT_TRUE(machine_->sent.empty()) << "a greyed Rename sends nothing";
      EXPECT_FALSE(asked_.close);
      continue;
    }
    ASSERT_EQ(machine_->sent.size(), 1u);
    // The old and the new path are joined to the folder with a slash, and the new name keeps the
    // case that was typed.
    EXPECT_EQ(machine_->sent[0],
              (FileChange{FileChange::Move{test.folder + "/Report.txt", *test.sent_to}}));
    EXPECT_TRUE(asked_.close);
    EXPECT_EQ(asked_.changed_folders, std::vector<std::string>{test.folder});
  }
}

TEST_F(ChangeDialogTest, RenamingToTheSameNameClosesWithoutSendingAnything) {
  entries_ = {entry("notes.txt")};
  ChangeDialog dialog = rename_dialog(nas(), "/home/a", "notes.txt", false);
  ui_.frame(page(dialog));
  // The name is left as the dialog prefilled it, so old and new are the same.
  ASSERT_TRUE(ui_.click_text("Rename", page(dialog)));
  EXPECT_TRUE(asked_.close);
  // Lets any change the click might have started reach the machine before the record is checked.
  io_.run_for(5ms);
  EXPECT_TRUE(machine_->sent.empty());
}

TEST_F(ChangeDialogTest, ANewTextFileIsCreatedWithoutReplacingAndOpensInTheEditor) {
  ChangeDialog dialog = new_entry_dialog(nas(), "/home/a", false);
  ui_.frame(page(dialog));
  // The suggested name is usable as it stands, so Create works without typing.
  EXPECT_EQ(dialog.name, "New file.txt");
  ASSERT_TRUE(ui_.click_text("Create", page(dialog)));
  run_until(dialog, [&] { return asked_.finished; });
  ASSERT_EQ(machine_->sent.size(), 1u);
  // No expected hash: the machine creates the file and refuses to replace one made meanwhile.
  EXPECT_EQ(machine_->sent[0],
            (FileChange{FileChange::Save{"/home/a/New file.txt", {}, std::nullopt}}));
  EXPECT_TRUE(asked_.close);
  // The full path of the file just made, not only its name, is what the editor is asked to open.
  EXPECT_EQ(asked_.open_text_file, "/home/a/New file.txt");
}

TEST_F(ChangeDialogTest, AFailureStaysInTheDialogUntilTheNameIsEdited) {
  // Refuses the very path that the suggested name leads to, so the creation is sent and then
  // fails.
  machine_->refused["/home/a/New folder"] = proto::AgentErrorCode::AlreadyExists;
  ChangeDialog dialog = new_entry_dialog(nas(), "/home/a", true);
  ui_.frame(page(dialog));
  ASSERT_TRUE(ui_.click_text("Create", page(dialog)));
  run_until(dialog, [&] { return asked_.finished; });
  EXPECT_EQ(machine_->sent,
            std::vector<FileChange>{FileChange{FileChange::NewFolder{"/home/a/New folder"}}});
  EXPECT_FALSE(asked_.close);
  // Must stop the test if there is no error, since its title is read just below.
  ASSERT_TRUE(dialog.error);
  ui_.frame(page(dialog));
  const std::string shown = dialog.error->title;
  bool painted = false;
  for (const testing::DrawnText& text : ui_.texts()) {
    // A note may be wrapped into several painted pieces, so only the first ten characters of each
    // red piece are compared with the start of the title. A piece beginning "There is already" is
    // compared as "There is a".
    painted = painted || (text.colour == kit::RED && shown.starts_with(text.text.substr(0, 10)));
  }
  EXPECT_TRUE(painted) << "the failure is a red note in the dialog";
  // The field paints the name after the title does.
  const std::vector<testing::DrawnText> names = ui_.find_texts("New folder");
  // Exactly two are expected, the title and the field, so that the second one is known to be the
  // field.
  ASSERT_EQ(names.size(), 2u);
  ui_.click(ImVec2((names[1].min.x + names[1].max.x) / 2, (names[1].min.y + names[1].max.y) / 2),
            page(dialog));
  // Wherever the cursor lands in the name, the extra letter makes it different, and any edit is
  // enough to drop the error.
  ImGui::GetIO().AddInputCharactersUTF8("s");
  ui_.frame(page(dialog));
  EXPECT_FALSE(dialog.error) << "editing the name drops the failure";
}

TEST_F(ChangeDialogTest, DeleteTextsWarnOfFoldersAndListAtMostFiveNames) {
  struct Case {
    const char* what;
    std::size_t names;
    std::uint64_t folders;
    std::string text;
  };
  // The closing sentence depends on both counts: no folders leave it out, a single folder on its
  // own is "this folder", and folders among several names are "the selected folders".
  const std::vector<Case> cases = {
      {"one folder", 1, 1,
       "It is deleted from nas for good. It does not go to the Trash or Recycle Bin. Everything "
       "in this folder is deleted too."},
      {"two files", 2, 0,
       "It is deleted from nas for good. It does not go to the Trash or Recycle Bin."},
      {"several with folders", 3, 2,
       "It is deleted from nas for good. It does not go to the Trash or Recycle Bin. Everything "
       "in the selected folders is deleted too."},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    EXPECT_EQ(deleted_for_good_text("nas", test.names, test.folders), test.text);
  }
  const std::vector<std::string> seven = {"a", "b", "c", "d", "e", "f", "g"};
  // Five of the seven names are written out and the remaining two are counted.
  EXPECT_EQ(listed_names_text(seven), "a, b, c, d, e and 2 more");
  // Exactly five fit without a count, and the last is joined with "and".
  EXPECT_EQ(listed_names_text(std::span(seven).first(5)), "a, b, c, d and e");
}

TEST_F(ChangeDialogTest, ClosingADeletionUnderWayHidesItAndItsFailureComesAsAToast) {
  machine_->delay = 200ms;
  // Only the second file is refused, so the toast must name b.txt although a.txt was deleted.
  machine_->refused["/home/a/b.txt"] = proto::AgentErrorCode::NotFound;
  ChangeDialog dialog = delete_dialog(nas(), "/home/a", {"a.txt", "b.txt"}, 0);
  ui_.frame(page(dialog));
  ui_.frame(page(dialog));
  ASSERT_TRUE(ui_.find_text("Delete 2 items?"));
  ASSERT_TRUE(ui_.click_text("Delete", page(dialog)));
  ui_.frame(page(dialog));
  EXPECT_TRUE(ui_.find_text("Deleting\u2026"));
  // Nothing has run the context since the click on Delete, so the deletion cannot have finished by
  // the time the dialog is closed.
  ASSERT_TRUE(ui_.click_text("Close", page(dialog)));
  EXPECT_TRUE(dialog.hidden);
  EXPECT_FALSE(asked_.close) << "the deletion goes on";
  ui_.frame(page(dialog));
  EXPECT_FALSE(ui_.find_text("Delete 2 items?")) << "a hidden dialog is not drawn";
  // The hidden dialog is still called on every frame; that is how the outcome is collected and the
  // final close requested.
  run_until(dialog, [&] { return asked_.finished; });
  EXPECT_EQ(machine_->sent,
            (std::vector<FileChange>{FileChange{FileChange::Delete{"/home/a/a.txt"}},
                                     FileChange{FileChange::Delete{"/home/a/b.txt"}}}));
  EXPECT_TRUE(asked_.close);
  // The title and the path of the failure joined into one line, since the dialog that would have
  // shown them is no longer visible.
  EXPECT_EQ(asked_.failure_toast, "It is no longer on nas. /home/a/b.txt");
}

TEST_F(ChangeDialogTest, AMoveGoesWhereTheDialogsBrowserIsAndNeverIntoItself) {
  // Lists only folders: notes.txt is moved below although the listing lacks it, since the names to
  // move were given to the dialog directly.
  machine_->folders["/home/a"] = files::Listing{
      "/home/a", {entry("photos", proto::FileKind::Dir), entry("music", proto::FileKind::Dir)}};
  machine_->folders["/home/a/music"] = files::Listing{"/home/a/music", {}};
  ChangeDialog dialog =
      move_dialog(nas(), "/home/a", {"photos", "notes.txt"}, loader_, clock_.now());
  // The listing arrives through the loader, so there are no rows to click until the context has
  // run.
  run_until(dialog, [&] { return ui_.find_text("music").has_value(); });
  // The entries' own folder, and a folder being moved, take nothing.
  ASSERT_TRUE(ui_.click_text("Move here", page(dialog)));
  ASSERT_TRUE(ui_.click_text("photos", page(dialog)));
  EXPECT_TRUE(machine_->sent.empty());
  // An unchanged path shows that the click on the moved folder did not open it.
  EXPECT_EQ(std::get<change_kind::Move>(dialog.kind).browser.path, "/home/a");

  ASSERT_TRUE(ui_.click_text("music", page(dialog)));
  // Waits for the path and the view together, because the path alone does not show that the new
  // folder's listing has arrived.
  run_until(dialog, [&] {
    return std::get<change_kind::Move>(dialog.kind).browser.view.has_value() &&
           std::get<change_kind::Move>(dialog.kind).browser.path == "/home/a/music";
  });
  ASSERT_TRUE(ui_.click_text("Move here", page(dialog)));
  run_until(dialog, [&] { return asked_.finished; });
  // Each name is appended to the folder the browser stands in, in the order the names were given.
  EXPECT_EQ(machine_->sent,
            (std::vector<FileChange>{
                FileChange{FileChange::Move{"/home/a/photos", "/home/a/music/photos"}},
                FileChange{FileChange::Move{"/home/a/notes.txt", "/home/a/music/notes.txt"}}}));
  EXPECT_TRUE(asked_.close);
  // A move changes two folders, the one the entries leave and the one they enter, and both are
  // reported.
  EXPECT_EQ(asked_.changed_folders, (std::vector<std::string>{"/home/a", "/home/a/music"}));
}

} // namespace
} // namespace quorvel::desktop::change_dialog_test
