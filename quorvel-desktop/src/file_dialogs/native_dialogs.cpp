/*
 * Opens the desktop's file dialogs and shows files in the file manager, as actions the pages can
 * hold. The desktop answers through callbacks on its own loop, while the actions are coroutines on
 * the runner's executor. To join the two, a coroutine waits on a timer that never expires, and the
 * callback stores its answer under a mutex and has the timer cancelled. The state both sides use
 * is shared, because a callback can come after its coroutine has ended.
 */
#include "quorvel/desktop/file_dialogs/native_dialogs.h"

#include "quorvel/sys/file_manager.h"
#include "quorvel/sys/web_browser.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

namespace quorvel::desktop {

namespace {

using Chosen = base::Result<std::vector<std::filesystem::path>>;

// What the dialog's callback on the desktop loop hands to the action on the runtime.
struct Pending {
  std::mutex mutex;
  // Guarded by mutex.
  std::optional<Chosen> chosen;
};

// Any kind of cancellation counts, be it terminal, partial or total.
bool cancelled(boost::asio::cancellation_state state) {
  return state.cancelled() != boost::asio::cancellation_type::none;
}

} // namespace

// Maps the dialog's raw answer to what a page acts on. A dialog closed without a choice is not an
// error, so an empty list becomes NothingChosen.
DialogOutcome dialog_outcome(sys::FileDialogKind kind, Chosen chosen) {
  if (!chosen) {
    return {DialogOutcome::Error{chosen.error().chain_text()}};
  }
  std::vector<std::filesystem::path>& paths = *chosen;
  // Also guarantees that paths.front() below has an element to refer to.
  if (paths.empty()) {
    return {DialogOutcome::NothingChosen{}};
  }
  switch (kind) {
  case sys::FileDialogKind::OpenFiles:
    return {DialogOutcome::Chosen{std::move(paths)}};
  case sys::FileDialogKind::ChooseFolder:
  case sys::FileDialogKind::SaveFile:
    // A relative path has no fixed place to point to, so notes.txt counts as nothing chosen while
    // /home/notes.txt passes.
    if (!paths.front().is_absolute()) {
      return {DialogOutcome::NothingChosen{}};
    }
    // These kinds promise a single path: of three, the first is kept.
    paths.resize(1);
    return {DialogOutcome::Chosen{std::move(paths)}};
  }
  return {DialogOutcome::NothingChosen{}};
}

// Completes on the dialog's answer or on cancellation, whichever is seen first. A failure to show
// or use the dialog that reaches the callback becomes an Error outcome.
boost::asio::awaitable<DialogOutcome> run_file_dialog(std::shared_ptr<sys::DesktopLoop> loop,
                                                      sys::FileDialogRequest request) {
  const auto executor = co_await boost::asio::this_coro::executor;
  // Read now, because the request is moved into show_file_dialog before the answer needs its kind.
  const sys::FileDialogKind kind = request.kind;
  auto pending = std::make_shared<Pending>();
  // Waits "for ever"; the dialog's answer cancels it.
  auto wake = std::make_shared<boost::asio::steady_timer>(
      executor, boost::asio::steady_timer::time_point::max());
  request.chosen = [pending, wake, executor](Chosen chosen) {
    {
      // The answer is stored before the wake is posted, so a coroutine woken by it finds the
      // answer there.
      const std::lock_guard lock(pending->mutex);
      pending->chosen = std::move(chosen);
    }
    // A timer must not be used from two threads at once, so the cancel is posted to the
    // coroutine's executor and not made here on the desktop loop. On an executor that runs one
    // handler at a time, it also can't run before the wait below has begun.
    boost::asio::post(executor, [wake] { wake->cancel(); });
  };
  const sys::FileDialogHandle dialog = sys::show_file_dialog(std::move(loop), std::move(request));
  for (;;) {
    // Being cancelled is the normal way for this wait to end; as_tuple returns that error as a
    // value, where it would otherwise be thrown.
    co_await wake->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    std::optional<Chosen> chosen;
    {
      const std::lock_guard lock(pending->mutex);
      chosen = std::move(pending->chosen);
    }
    // Looked at before the cancellation, so an answer that arrived together with an abort still
    // counts. With neither an answer nor a cancellation the loop waits again.
    if (chosen) {
      co_return dialog_outcome(kind, std::move(*chosen));
    }
    if (cancelled(co_await boost::asio::this_coro::cancellation_state)) {
      // Takes the dialog off the screen, as nobody is left to use its answer. A late callback
      // still finds pending and wake alive through its own pointers.
      dialog.close();
      co_return DialogOutcome{DialogOutcome::NothingChosen{}};
    }
  }
}

namespace {

// The dialog as an action whose outcome is a Result, as the page's typed slots hold them; the
// dialog itself never fails (its failures are outcomes).
boost::asio::awaitable<base::Result<DialogOutcome>>
dialog_action(std::shared_ptr<sys::DesktopLoop> loop, sys::FileDialogRequest request) {
  // Named before it is awaited: g++ 12 destroys a temporary argument of a coroutine twice there.
  boost::asio::awaitable<DialogOutcome> running =
      run_file_dialog(std::move(loop), std::move(request));
  co_return co_await std::move(running);
}

StartedTypedAction<DialogOutcome> start_dialog(const ActionRunner& runner,
                                               std::shared_ptr<sys::DesktopLoop> loop,
                                               sys::FileDialogRequest request) {
  return start_typed_action(runner.executor, dialog_action(std::move(loop), std::move(request)),
                            runner.repaint);
}

} // namespace

// The outcome can carry several paths. The callback in the request is not set here, since
// run_file_dialog installs its own.
StartedTypedAction<DialogOutcome> pick_files_to_upload(const ActionRunner& runner,
                                                       std::shared_ptr<sys::DesktopLoop> loop) {
  return start_dialog(
      runner, std::move(loop),
      {sys::FileDialogKind::OpenFiles, std::string(UPLOAD_DIALOG_TITLE), {}, {}, {}});
}

// Chosen holds exactly one absolute folder, which dialog_outcome sees to.
StartedTypedAction<DialogOutcome> pick_download_folder(const ActionRunner& runner,
                                                       std::shared_ptr<sys::DesktopLoop> loop,
                                                       std::filesystem::path start_folder) {
  return start_dialog(runner, std::move(loop),
                      {sys::FileDialogKind::ChooseFolder,
                       std::string(DOWNLOAD_FOLDER_TITLE),
                       std::move(start_folder),
                       {},
                       {}});
}

// The file name goes into the request along with the folder; the path that comes back may differ
// from both.
StartedTypedAction<DialogOutcome> pick_save_path(const ActionRunner& runner,
                                                 std::shared_ptr<sys::DesktopLoop> loop,
                                                 std::filesystem::path start_folder,
                                                 std::string file_name) {
  return start_dialog(runner, std::move(loop),
                      {sys::FileDialogKind::SaveFile,
                       std::string(SAVE_DIALOG_TITLE),
                       std::move(start_folder),
                       std::move(file_name),
                       {}});
}

namespace {

// Whether the file manager service took `file` (or the action was aborted meanwhile, when
// nothing more is to be done), waited for without blocking the runtime.
boost::asio::awaitable<bool> shown_by_file_manager(std::shared_ptr<sys::DesktopLoop> loop,
                                                   std::filesystem::path file) {
  const auto executor = co_await boost::asio::this_coro::executor;
  struct Answer {
    std::mutex mutex;
    // Guarded by mutex.
    bool taken = false;
  };
  // Starts as not taken, so a callback dropped unrun reads as a refusal and the caller falls back
  // to opening the folder.
  auto answer = std::make_shared<Answer>();
  // Waits "for ever"; only the end of the answer's callback, run or dropped unrun by a loop
  // that ended, cancels it.
  auto wake = std::make_shared<boost::asio::steady_timer>(
      executor, boost::asio::steady_timer::time_point::max());
  // A shared pointer built from nullptr with a deleter still runs that deleter when its last copy
  // goes. The callback holds a copy, so the wake comes whether the callback ran or was destroyed
  // unrun.
  std::shared_ptr<void> wakes_at_end(nullptr, [wake, executor](void*) {
    boost::asio::post(executor, [wake] { wake->cancel(); });
  });
  sys::show_in_file_manager(*loop, std::move(file),
                            [answer, wakes_at_end](base::Result<void> shown) {
                              // The lock is released when the callback returns, before its
                              // captured pointer can go, so taken is settled by the time of the
                              // wake.
                              const std::lock_guard lock(answer->mutex);
                              answer->taken = shown.has_value();
                            });
  // Gives up this coroutine's own copy. If it were kept, the last copy could not go during the
  // wait, and the wait would not end by itself.
  wakes_at_end.reset();
  co_await wake->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  if (cancelled(co_await boost::asio::this_coro::cancellation_state)) {
    // True here means that nothing is left to do: false would make reveal_in_explorer open the
    // folder after the abort.
    co_return true;
  }
  const std::lock_guard lock(answer->mutex);
  co_return answer->taken;
}

} // namespace

// Tries the file manager first, which can point at the file itself, and otherwise opens the folder
// around it.
boost::asio::awaitable<base::Result<void>>
reveal_in_explorer(std::shared_ptr<sys::DesktopLoop> loop, std::filesystem::path file) {
  std::error_code error;
  // The file itself, not where a link points: a dangling link is still there to show.
  if (!std::filesystem::exists(std::filesystem::symlink_status(file, error))) {
    co_return base::Error(fmt::format(fmt::runtime(NO_LONGER_THERE), file.string()),
                          base::ErrorKind::NotFound);
  }
  if (loop && file.is_absolute()) {
    // The path is copied, not moved, because the fallback below needs it again.
    auto asking = shown_by_file_manager(std::move(loop), file);
    if (co_await std::move(asking)) {
      co_return base::ok();
    }
  }
  // /home/notes.txt gives /home, while a bare notes.txt has no parent and gives the current
  // folder.
  const std::filesystem::path folder = file.has_parent_path() ? file.parent_path() : ".";
  base::Result<void> opened = sys::open_with_desktop_opener(folder.string());
  if (!opened) {
    co_return std::move(opened.error()).context("{}", NO_FILE_MANAGER);
  }
  co_return base::ok();
}

// The loop may be null; the file manager is then skipped and the folder opened directly.
StartedAction start_reveal_in_folder(const ActionRunner& runner,
                                     std::shared_ptr<sys::DesktopLoop> loop,
                                     std::filesystem::path file) {
  return start_action(runner.executor, reveal_in_explorer(std::move(loop), std::move(file)),
                      runner.repaint);
}

} // namespace quorvel::desktop
