#include "quorvel/desktop/file_dialogs/save_dialog.h"

#include "quorvel/sys/save_dialog.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>
#include <optional>
#include <utility>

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

using Chosen = base::Result<std::optional<std::filesystem::path>>;

// What the dialog's callback on the desktop loop hands to the action on the runtime.
struct Pending {
  std::mutex mutex;
  // Guarded by mutex.
  std::optional<Chosen> chosen;
};

boost::asio::awaitable<base::Result<std::string>>
run_save_dialog(std::shared_ptr<sys::DesktopLoop> loop, std::string file_name) {
  const auto executor = co_await boost::asio::this_coro::executor;
  auto pending = std::make_shared<Pending>();
  // Waits "for ever"; the dialog's answer cancels it.
  auto wake = std::make_shared<boost::asio::steady_timer>(
      executor, boost::asio::steady_timer::time_point::max());
  sys::SaveDialogRequest request;
  request.title = std::string(SAVE_DIALOG_TITLE);
  request.start_folder = last_file_dialog_folder();
  request.file_name = std::move(file_name);
  request.chosen = [pending, wake, executor](Chosen chosen) {
    {
      const std::lock_guard lock(pending->mutex);
      pending->chosen = std::move(chosen);
    }
    boost::asio::post(executor, [wake] { wake->cancel(); });
  };
  const sys::SaveDialogHandle dialog = sys::show_save_dialog(std::move(loop), std::move(request));
  for (;;) {
    co_await wake->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    std::optional<Chosen> chosen;
    {
      const std::lock_guard lock(pending->mutex);
      chosen = std::move(pending->chosen);
    }
    if (chosen) {
      if (!*chosen) {
        co_return std::move(chosen->error());
      }
      if (!chosen->value()) {
        co_return std::string();
      }
      const std::filesystem::path& path = *chosen->value();
      remember_file_dialog_folder(path.parent_path());
      co_return path.string();
    }
    if ((co_await boost::asio::this_coro::cancellation_state).cancelled() !=
        boost::asio::cancellation_type::none) {
      dialog.close();
      co_return base::Error("the dialog was closed", base::ErrorKind::Cancelled);
    }
  }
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
