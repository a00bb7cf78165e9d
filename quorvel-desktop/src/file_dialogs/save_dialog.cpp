#include "quorvel/desktop/file_dialogs/save_dialog.h"

#include "quorvel/desktop/file_dialogs/native_dialogs.h"

#include <boost/asio/this_coro.hpp>

#include <mutex>
#include <utility>
#include <variant>

namespace quorvel::desktop {

namespace {

std::mutex& folder_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Guarded by folder_mutex().
std::filesystem::path& folder_locked() {
  static std::filesystem::path folder;
  return folder;
}

boost::asio::awaitable<base::Result<std::string>>
run_save_dialog(std::shared_ptr<sys::DesktopLoop> loop, std::string file_name) {
  sys::FileDialogRequest request{sys::FileDialogKind::SaveFile,
                                 std::string(SAVE_DIALOG_TITLE),
                                 last_file_dialog_folder(),
                                 std::move(file_name),
                                 {}};
  const DialogOutcome outcome = co_await run_file_dialog(std::move(loop), std::move(request));
  if ((co_await boost::asio::this_coro::cancellation_state).cancelled() !=
      boost::asio::cancellation_type::none) {
    co_return base::Error("the dialog was closed", base::ErrorKind::Cancelled);
  }
  if (const auto* failed = std::get_if<DialogOutcome::Error>(&outcome.value)) {
    co_return base::Error(failed->text, base::ErrorKind::Unsupported);
  }
  const auto* chosen = std::get_if<DialogOutcome::Chosen>(&outcome.value);
  if (chosen == nullptr) {
    co_return std::string();
  }
  const std::filesystem::path& path = chosen->paths.front();
  remember_file_dialog_folder(path.parent_path());
  co_return path.string();
}

} // namespace

std::filesystem::path last_file_dialog_folder() {
  const std::lock_guard lock(folder_mutex());
  return folder_locked();
}

void remember_file_dialog_folder(std::filesystem::path folder) {
  const std::lock_guard lock(folder_mutex());
  folder_locked() = std::move(folder);
}

StartedAction start_save_dialog(const ActionRunner& runner, std::shared_ptr<sys::DesktopLoop> loop,
                                std::string file_name) {
  return start_action(runner.executor, run_save_dialog(std::move(loop), std::move(file_name)),
                      runner.repaint);
}

} // namespace quorvel::desktop
