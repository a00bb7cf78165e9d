#pragma once
// The system's "Save as" dialog as a background action of a page: the dialog runs on the
// desktop loop (sys/file_dialog.h), the page takes the outcome from its slot on a later frame.
//
//     Done, text = the chosen path     a file was chosen
//     Done, text = ""                  the person cancelled
//     Failed, text                     the dialog could not be shown
//
// Aborting the action closes a dialog that is still open.

#include "quorvel/desktop/actions/action_slot.h"
#include "quorvel/desktop/file_dialogs/native_dialogs.h"

#include "quorvel/sys/desktop_loop.h"

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace quorvel::desktop {

// The folder last chosen in a file dialog of the app, kept for the whole process; empty until
// one was chosen. Any thread.
std::filesystem::path last_file_dialog_folder();
void remember_file_dialog_folder(std::filesystem::path folder);

// Opens the dialog with `file_name` proposed, starting in `last_file_dialog_folder()`. A chosen
// path's folder becomes the last folder.
StartedAction start_save_dialog(const ActionRunner& runner, std::shared_ptr<sys::DesktopLoop> loop,
                                std::string file_name);

} // namespace quorvel::desktop
