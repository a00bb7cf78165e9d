#pragma once
// The questions of the Files page, its transfer queue and its text editor: the administrator's
// password for a machine, the name of a new or renamed entry, where entries move, whether they
// are deleted, what becomes of a file that already exists, and what becomes of the editor's
// unsaved or conflicting text. The page owns each record and draws its body; each function here
// frames the body and draws the dialog's button row, which writes the requests into the record
// for the page to act on right after the call.
//
// Each function returns false when the person closed the dialog (Escape, a click beside it);
// the page then drops the record. Names of entries come from other machines: they are shown as
// text, never read as formats.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::desktop {

inline constexpr std::string_view ADMIN_PASSWORD_ID = "admin-password";
// "{}" is the machine's name.
inline constexpr std::string_view ADMIN_PASSWORD_TITLE = "Administrator on {}";
inline constexpr float ADMIN_PASSWORD_WIDTH = 440;
inline constexpr std::string_view CONTINUE = "Continue";

inline constexpr std::string_view FILE_NAME_ID = "file-name";
inline constexpr std::string_view NEW_FOLDER_TITLE = "New folder";
inline constexpr std::string_view NEW_TEXT_FILE_TITLE = "New text file";
// "{}" is the entry's name.
inline constexpr std::string_view RENAME_TITLE = "Rename \u201c{}\u201d";
inline constexpr float FILE_NAME_WIDTH = 440;
inline constexpr std::string_view CREATE = "Create";
inline constexpr std::string_view RENAME = "Rename";

inline constexpr std::string_view FILE_MOVE_ID = "file-move";
inline constexpr std::string_view MOVE_ONE_TITLE = "Move \u201c{}\u201d to";
inline constexpr std::string_view MOVE_MANY_TITLE = "Move {} items to";
inline constexpr float FILE_MOVE_WIDTH = 520;
inline constexpr std::string_view MOVE_HERE = "Move here";

inline constexpr std::string_view FILE_DELETE_ID = "file-delete";
inline constexpr std::string_view DELETE_ONE_TITLE = "Delete \u201c{}\u201d?";
inline constexpr std::string_view DELETE_MANY_TITLE = "Delete {} items?";
inline constexpr float FILE_DELETE_WIDTH = 440;
inline constexpr std::string_view DELETE = "Delete";
inline constexpr std::string_view DELETING = "Deleting\u2026";

inline constexpr std::string_view FILE_EXISTS_ID = "file-exists";
inline constexpr std::string_view FILE_EXISTS_TITLE = "This file already exists";
inline constexpr float FILE_EXISTS_WIDTH = 480;
inline constexpr std::string_view KEEP_BOTH = "Keep both";
inline constexpr std::string_view REPLACE = "Replace";
inline constexpr std::string_view SKIP = "Skip";

inline constexpr std::string_view EDITOR_QUESTION_ID = "editor-question";
inline constexpr std::string_view CHANGED_MEANWHILE_TITLE = "The file was changed in the meantime";
// "{}" is the file's name.
inline constexpr std::string_view SAVE_CHANGES_TITLE = "Save your changes to \u201c{}\u201d?";
inline constexpr float EDITOR_QUESTION_WIDTH = 480;
inline constexpr std::string_view REPLACE_IT_WITH_MINE = "Replace it with mine";
inline constexpr std::string_view LOAD_IT_AND_LOSE_MINE = "Load it and lose mine";
inline constexpr std::string_view SAVE = "Save";
inline constexpr std::string_view DONT_SAVE = "Don\u2019t save";

struct AdminPasswordDialog {
  std::string password;
  // Raised by "Continue", or by the body when the person confirms the field; never while the
  // password is empty.
  bool proceed = false;
  bool cancel = false;
};
bool show_admin_password_dialog(AdminPasswordDialog& dialog, std::string_view machine,
                                const std::function<void()>& body);

struct FileNameDialog {
  // What is wrong with the typed name, as the body found it.
  std::optional<std::string> problem;
  bool busy = false;
  // CREATE for a new folder or text file, RENAME for a rename.
  std::string_view label = CREATE;
  // Raised by the button: the body may raise it on Enter in its field.
  bool confirm = false;
  bool cancel = false;
};
// `title` is NEW_FOLDER_TITLE, NEW_TEXT_FILE_TITLE, or rename_title of the entry.
bool show_file_name_dialog(FileNameDialog& dialog, std::string_view title,
                           const std::function<void()>& body);
std::string rename_title(std::string_view name);

// Where the listing of the folder the move dialog shows stands.
enum class FolderListing : std::uint8_t {
  Loading,
  Listed,
  // Nothing can be moved into a folder that could not be read.
  Failed,
};

struct FileMoveDialog {
  std::string source_folder;
  std::string shown_folder;
  FolderListing listing = FolderListing::Loading;
  // Set by the body when the shown folder may not take the entries (one of them is it, or
  // holds it).
  bool destination_forbidden = false;
  bool busy = false;
  bool confirm = false;
  bool cancel = false;
};
bool show_file_move_dialog(FileMoveDialog& dialog, std::string_view title,
                           const std::function<void()>& body);
// Of one entry by its name, else of `count` entries.
std::string file_move_title(std::size_t count, std::string_view name);

struct FileDeleteDialog {
  bool busy = false;
  // The second button was given the keyboard focus, once, so that Enter or Space right away
  // does not delete.
  bool focus_given = false;
  bool remove = false;
  // "Cancel", or "Close" while the deletion runs: ends the dialog only.
  bool second = false;
};
bool show_file_delete_dialog(FileDeleteDialog& dialog, std::string_view title,
                             const std::function<void()>& body);
std::string file_delete_title(std::size_t count, std::string_view name);

// What becomes of a download whose destination exists; the values are those of the transfer
// queue's records.
enum class ExistingFile : std::uint8_t {
  Replace = 0,
  KeepBoth = 1,
  Skip = 2,
};

struct FileExistsDialog {
  // The file in question; a new one gives "Keep both" the focus again.
  std::uint64_t file = 0;
  std::optional<std::uint64_t> focused_for;
  // Written only by a click.
  std::optional<ExistingFile> choice;
};
bool show_file_exists_dialog(FileExistsDialog& dialog, const std::function<void()>& body);

enum class EditorQuestion : std::uint8_t {
  // The machine's file changed since it was loaded.
  Conflict,
  // The editor is left with unsaved text.
  Unsaved,
};

struct EditorQuestionDialog {
  EditorQuestion mode = EditorQuestion::Unsaved;
  // "Replace it with mine" or "Save".
  bool first = false;
  // "Load it and lose mine" or "Don’t save".
  bool second = false;
  bool cancel = false;
};
// `file_name` is used by the unsaved question's title.
bool show_editor_question_dialog(EditorQuestionDialog& dialog, std::string_view file_name,
                                 const std::function<void()>& body);

} // namespace quorvel::desktop
