#pragma once
// How the path text of a peer's file request becomes a path of this machine, and the check that
// every path a `Stat` or `List` reads passes first.
//
// A request names paths as text: the empty text and "~" stand for the home folder of the
// account the agent runs under, "~/" (or "~\") begins a path inside it, any other relative
// text lies inside it too, and an absolute text is taken as it is. The resolved path is what
// answers report back; it is not canonicalised. Failures are place failures (place_error.h)
// that carry the code of the peer's answer.

#include "quorvel/agent/files/path_checks.h"

#include "quorvel/proto/agent_messages.h"

#include "quorvel/base/error.h"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>

namespace quorvel::agent {

// The longest path text a request may carry, in bytes.
inline constexpr std::size_t MAX_PATH_TEXT_BYTES = 4096;

inline constexpr std::string_view PATH_TOO_LONG_OR_NUL = "path is too long or contains NUL";
inline constexpr std::string_view NO_HOME_FOLDER = "agent user has no home directory";

// The path `text` stands for, with `home` the agent account's home folder (none when the system
// names none). Fails with InvalidRequest PATH_TOO_LONG_OR_NUL for a text over
// MAX_PATH_TEXT_BYTES or with a NUL, Internal NO_HOME_FOLDER when the text needs the home folder
// and there is none, and InvalidRequest "{path}: {reason}" when the result breaks the path rules
// of `check_path_text`. Looks at nothing on disk.
base::Result<std::filesystem::path>
resolve_path_text(std::string_view text, const std::optional<std::filesystem::path>& home);

// The canonical form of the resolved `path` that a `Stat` or `List` may read: on a disk of this
// machine ("opening {path}: {error}", code by the error's kind), and neither in nor naming the
// agent's own folders (PLACE_REFUSAL for the folder that holds it, or for the path itself when
// it is a folder).
base::Result<std::filesystem::path> check_serving_path(const std::filesystem::path& path,
                                                       const ProtectedFolders& protected_folders);

// Replaces each path text of `request` (both of a `Move`) by its resolved text, so that "~" and
// relative paths keep the agent's meaning when another process serves the request; fails with
// the first failure of `resolve_path_text`.
base::Result<void> resolve_request_paths(proto::AdminFileRequest& request,
                                         const std::optional<std::filesystem::path>& home);

} // namespace quorvel::agent
