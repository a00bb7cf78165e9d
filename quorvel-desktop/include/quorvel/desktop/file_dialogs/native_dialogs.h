#pragma once
// The system's file dialogs as background actions of a page, and "Show in folder" of a
// downloaded file. The dialog runs on the desktop loop (sys/file_dialog.h); the page gets the
// outcome slot at once and takes the outcome on a later frame, so the window never waits.
//
//     Chosen          the paths the person chose, in the dialog's order (one for a folder or a
//                     save)
//     NothingChosen   the dialog was closed, or it gave a path that is not absolute
//     Error           the dialog could not be shown (no display)
//
// Aborting the action closes a dialog that is still open, which then counts as closed.

#include "quorvel/desktop/actions/typed_action_slot.h"

#include "quorvel/sys/desktop_loop.h"
#include "quorvel/sys/file_dialog.h"

#include "quorvel/base/error.h"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorvel::desktop {

inline constexpr std::string_view UPLOAD_DIALOG_TITLE = "Choose files to upload";
inline constexpr std::string_view DOWNLOAD_FOLDER_TITLE = "Choose a folder to download to";
inline constexpr std::string_view SAVE_DIALOG_TITLE = "Save as";
// "{}" is the path that was shown.
inline constexpr std::string_view NO_LONGER_THERE = "{} is no longer there";
inline constexpr std::string_view NO_FILE_MANAGER = "Could not open the file manager";

struct DialogOutcome {
  struct Chosen {
    std::vector<std::filesystem::path> paths;
    friend bool operator==(const Chosen&, const Chosen&) = default;
  };
  struct NothingChosen {
    friend bool operator==(const NothingChosen&, const NothingChosen&) = default;
  };
  struct Error {
    // The failure's message and its causes, each after ": ".
    std::string text;
    friend bool operator==(const Error&, const Error&) = default;
  };
  std::variant<Chosen, NothingChosen, Error> value;
  friend bool operator==(const DialogOutcome&, const DialogOutcome&) = default;
};

// What the dialog of `kind` gave, as the page sees it. A relative path of the folder or save
// dialog would land in the app's working folder: nothing is chosen then.
DialogOutcome dialog_outcome(sys::FileDialogKind kind,
                             base::Result<std::vector<std::filesystem::path>> chosen);

// Shows the dialog of `request` (its `chosen` is set here) and waits for the person without
// blocking the runtime.
boost::asio::awaitable<DialogOutcome> run_file_dialog(std::shared_ptr<sys::DesktopLoop> loop,
                                                      sys::FileDialogRequest request);

// Several files, starting where the system likes.
StartedTypedAction<DialogOutcome> pick_files_to_upload(const ActionRunner& runner,
                                                       std::shared_ptr<sys::DesktopLoop> loop);
// An empty `start_folder` is not set.
StartedTypedAction<DialogOutcome> pick_download_folder(const ActionRunner& runner,
                                                       std::shared_ptr<sys::DesktopLoop> loop,
                                                       std::filesystem::path start_folder);
// A file that exists is confirmed by the dialog before it is given.
StartedTypedAction<DialogOutcome> pick_save_path(const ActionRunner& runner,
                                                 std::shared_ptr<sys::DesktopLoop> loop,
                                                 std::filesystem::path start_folder,
                                                 std::string file_name);

// Shows `file` selected in the person's file manager: the file manager service on the session
// bus through `loop` (sys/file_manager.h), else, without a loop or when the service does not
// take it, `xdg-open` with the file's folder as its one argument (no shell), not waited for.
// Fails with NO_LONGER_THERE when nothing is at `file` any more, and in the context
// NO_FILE_MANAGER when the opener cannot start.
boost::asio::awaitable<base::Result<void>>
reveal_in_explorer(std::shared_ptr<sys::DesktopLoop> loop, std::filesystem::path file);
// `reveal_in_explorer` as a page's action: Done, or Failed with the text.
StartedAction start_reveal_in_folder(const ActionRunner& runner,
                                     std::shared_ptr<sys::DesktopLoop> loop,
                                     std::filesystem::path file);

} // namespace quorvel::desktop
