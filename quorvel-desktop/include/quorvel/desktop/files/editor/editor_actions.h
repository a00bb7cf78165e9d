#pragma once
// The editor's two pieces of work on a machine, run on the runtime: reading the file into the
// editor, and writing the edited text back. A write carries the BLAKE3 hash of the version the
// editor last saw, and the agent replaces the file only while it still has that version, so a
// change made on the machine in the meantime is never overwritten unasked.
//
//     load:  load_editor_file(request)       -> the text and its hash, not text, or too large
//     save:  save_editor_file(save request)  -> saved, changed in the meantime, or too large
//     failures: the file clients' errors, to be explained for reading (load) or changing (save)

#include "quorvel/desktop/files/editor/editor_text.h"

#include "quorvel/mesh/agent_client/agent_connection.h"

#include "quorvel/proto/agent_messages.h"

#include "quorvel/base/error.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <variant>

namespace quorvel::desktop {

// The time allowed for connecting to the machine's agent, for every request of the editor.
inline constexpr std::chrono::seconds EDITOR_CONNECT_LIMIT{20};

inline constexpr std::string_view FILE_BECAME_TOO_LARGE =
    "The file has become too large to be replaced here";

// Where the file is; the target's time limit is the editor's.
struct EditorFileRequest {
  mesh::AgentTarget target;
  // Present while the folder is browsed as the administrator.
  std::optional<std::string> admin_password;
  std::string path;
};

struct LoadedText {
  EditorText text;
  // BLAKE3 of the file's bytes as read.
  proto::Digest32 hash{};
  friend bool operator==(const LoadedText&, const LoadedText&) = default;
};
struct FileNotText {
  friend bool operator==(const FileNotText&, const FileNotText&) = default;
};
struct FileTooLarge {
  friend bool operator==(const FileTooLarge&, const FileTooLarge&) = default;
};
using EditorLoadOutcome = std::variant<LoadedText, FileNotText, FileTooLarge>;

// Reads the whole file; one above EDITOR_SIZE_LIMIT is refused by its size without being read.
// Fails as the file client's read does.
boost::asio::awaitable<base::Result<EditorLoadOutcome>> load_editor_file(EditorFileRequest file);

struct EditorSaveRequest {
  EditorFileRequest file;
  // The encoded text, at most EDITOR_SIZE_LIMIT bytes.
  std::string bytes;
  // The version the editor last saw.
  proto::Digest32 base_hash{};
  // Replace whatever the machine has now: the file is read again and its present hash is the
  // expected version.
  bool force = false;
  // The text as it was when the save started.
  EditorText sent;
};

struct SavedText {
  // BLAKE3 of the bytes written.
  proto::Digest32 hash{};
  EditorText text;
  friend bool operator==(const SavedText&, const SavedText&) = default;
};
// The agent refused: the file is no longer the version expected.
struct ChangedMeanwhile {
  friend bool operator==(const ChangedMeanwhile&, const ChangedMeanwhile&) = default;
};
// A forced save found the file above the limit on the machine.
struct BecameTooLarge {
  friend bool operator==(const BecameTooLarge&, const BecameTooLarge&) = default;
};
using EditorSaveOutcome = std::variant<SavedText, ChangedMeanwhile, BecameTooLarge>;

// Fails as the file clients' read (when forced) and change do, but for the agent's refusal of
// a changed file, which is ChangedMeanwhile.
boost::asio::awaitable<base::Result<EditorSaveOutcome>> save_editor_file(EditorSaveRequest save);

} // namespace quorvel::desktop
