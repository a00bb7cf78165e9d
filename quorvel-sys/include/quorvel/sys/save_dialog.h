#pragma once
// The desktop's "Save as" dialog (GTK's file chooser), shown from the desktop loop's thread
// without blocking it: the loop goes on serving other work while the person chooses.

#include "quorvel/sys/desktop_loop.h"

#include "quorvel/base/error.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::sys {

inline constexpr std::string_view NO_FILE_DIALOGS =
    "file dialogs are not available on this system: no display";

struct SaveDialogRequest {
  std::string title;
  // Empty: the dialog's own choice.
  std::filesystem::path start_folder;
  std::string file_name;
  // Runs once on the loop's thread: the chosen path, none when the person cancelled, or
  // NO_FILE_DIALOGS.
  std::function<void(base::Result<std::optional<std::filesystem::path>>)> chosen;
};

// Closes the dialog when it is still open; `chosen` is not called then. Any thread.
class SaveDialogHandle {
public:
  void close() const;

  struct State;
  explicit SaveDialogHandle(std::shared_ptr<DesktopLoop> loop, std::shared_ptr<State> state)
      : loop_(std::move(loop)), state_(std::move(state)) {}

private:
  std::shared_ptr<DesktopLoop> loop_;
  std::shared_ptr<State> state_;
};

// Posts the dialog to `loop` and returns at once. A file chosen that exists is confirmed by the
// dialog before it is given.
SaveDialogHandle show_save_dialog(std::shared_ptr<DesktopLoop> loop, SaveDialogRequest request);

} // namespace quorvel::sys
