#pragma once
// Showing a file in the person's file manager: the desktop's file manager service on the
// session bus (`org.freedesktop.FileManager1`, `ShowItems`), called through GIO on the desktop
// loop, opens a window of the file's folder with the file selected.

#include "quorvel/sys/desktop_loop.h"

#include "quorvel/base/error.h"

#include <filesystem>
#include <functional>
#include <string_view>

namespace quorvel::sys {

inline constexpr std::string_view FILE_MANAGER_BUS_NAME = "org.freedesktop.FileManager1";
inline constexpr std::string_view FILE_MANAGER_OBJECT = "/org/freedesktop/FileManager1";

// Asks the file manager service to show `file` (an absolute path) selected. `done` gets, on
// the loop's thread, success once the service took the request, or the bus's failure (no
// session bus, no such service). Work the loop drops at its end never calls `done`.
void show_in_file_manager(DesktopLoop& loop, std::filesystem::path file,
                          std::function<void(base::Result<void>)> done);

} // namespace quorvel::sys
