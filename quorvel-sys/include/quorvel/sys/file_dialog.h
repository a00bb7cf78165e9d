#pragma once
// The desktop's file dialogs (GTK's native file chooser, which is the desktop portal's where GTK
// uses portals), shown from the desktop loop's thread without blocking it: the loop goes on
// serving other work while the person chooses. Local files only, no filters, no parent window.

#include "quorvel/sys/desktop_loop.h"

#include "quorvel/base/error.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::sys {

inline constexpr std::string_view NO_FILE_DIALOGS =
    "file dialogs are not available on this system: no display";

enum class FileDialogKind : std::uint8_t {
  // One or more existing files.
  OpenFiles,
  // One folder.
  ChooseFolder,
  // One path to write; a file chosen that exists is confirmed by the dialog before it is given.
  SaveFile,
};

struct FileDialogRequest {
  FileDialogKind kind = FileDialogKind::OpenFiles;
  std::string title;
  // Empty: the dialog's own choice.
  std::filesystem::path start_folder;
  // Proposed by the save dialog; the others ignore it.
  std::string file_name;
  // Runs once on the loop's thread: the chosen paths in the dialog's order (none when the person
  // cancelled), or NO_FILE_DIALOGS.
  std::function<void(base::Result<std::vector<std::filesystem::path>>)> chosen;
};

// Closes the dialog when it is still open; `chosen` is not called then. Any thread.
class FileDialogHandle {
public:
  void close() const;

  struct State;
  explicit FileDialogHandle(std::shared_ptr<DesktopLoop> loop, std::shared_ptr<State> state)
      : loop_(std::move(loop)), state_(std::move(state)) {}

private:
  std::shared_ptr<DesktopLoop> loop_;
  std::shared_ptr<State> state_;
};

// Posts the dialog to `loop` and returns at once.
FileDialogHandle show_file_dialog(std::shared_ptr<DesktopLoop> loop, FileDialogRequest request);

} // namespace quorvel::sys
