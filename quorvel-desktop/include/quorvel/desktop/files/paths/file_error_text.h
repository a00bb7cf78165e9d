#pragma once
// A failed file request to a machine, told to people: a title that says what happened, a
// detail that says what to do (empty when nothing helps), and a kind that callers react to.
// The Files page, the text editor and the transfer queue all explain failures here, so one
// failure reads the same wherever it shows.

#include "quorvel/base/error.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace quorvel::desktop::files {

// What was being done when the request failed.
enum class FileOperation : std::uint8_t {
  // Listing a folder.
  Browse,
  // Reading a file: a download, opening it in the editor, following a link.
  Read,
  // Writing into a folder: an upload.
  Write,
  // Renaming, moving, deleting, a new folder or text file, saving an edited file.
  Change,
};

// Callers compare kinds; their order is part of the contract.
enum class FileErrorKind : std::uint8_t {
  // The access rules refuse it, or the machine does not accept this device.
  NotAllowed,
  // The account the agent runs under lacks the file system's permission; the administrator
  // may be able to.
  NoPermission,
  // macOS privacy protection keeps the agent out of the folder.
  MacPrivacy,
  AdminPasswordRejected,
  // No administrator rights there, no shell permission, or an agent too old for it.
  AdminNotPossible,
  // The file or folder is not there.
  Gone,
  // The machine does not answer or stopped answering.
  Unreachable,
  Other,
};

struct FileErrorText {
  std::string title;
  std::string detail;
  FileErrorKind kind = FileErrorKind::Other;
  friend bool operator==(const FileErrorText&, const FileErrorText&) = default;
};

// `error` as the mesh file clients report it (an agent's `ErrorBody` as its reason, perhaps
// under context messages, or a chain of connection and client messages), for `operation` on
// `path` of the machine named `machine` (for an upload, `path` is the destination folder).
FileErrorText explain_file_error(const base::Error& error, FileOperation operation,
                                 std::string_view machine, std::string_view path);

} // namespace quorvel::desktop::files
