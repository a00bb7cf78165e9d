#pragma once
// Changes of a machine's files that a peer with the write permission asks for: a new folder, a
// move or rename that never replaces anything, a deletion (a folder with all it holds, in two
// passes: the first looks at every folder and deletes nothing, the second deletes; both stop
// when the peer loses the permission), and saving a text file, which replaces an existing file
// only while it still has the content the peer read.
//
// A change runs as two blocking steps: `prepare_change` resolves and places every path (and
// fails with the disk unchanged), `execute_change` does it. Failures are place failures
// (place_error.h).

#include "quorvel/agent/files/place_files.h"

#include "quorvel/proto/agent_messages.h"

#include "quorvel/base/error.h"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace quorvel::agent {

// The most content one `Save` may carry.
inline constexpr std::size_t MAX_SAVE_BYTES = 1024 * 1024;
inline constexpr std::string_view SAVE_TOO_LARGE = "this is too much text for one file";

// A change whose paths are placed.
struct PreparedChange {
  struct MakeFolder {
    PlaceTarget target;
  };
  struct Move {
    PlaceTarget source;
    PlaceTarget destination;
  };
  struct Delete {
    PlaceTarget target;
  };
  struct Save {
    PlaceTarget target;
    SaveRequest request;
  };
  std::variant<MakeFolder, Move, Delete, Save> value;
};

// Resolves (`resolve_path_text` with `home`) and places every path of `change`: the source
// before the destination of a `Move`; a `Save` with a hash places the file it replaces, which
// must exist. A `Save` of more than MAX_SAVE_BYTES fails with InvalidRequest SAVE_TOO_LARGE
// before any path is looked at.
base::Result<PreparedChange> prepare_change(const proto::ChangeRequest& change,
                                            const std::optional<std::filesystem::path>& home,
                                            const ProtectedFolders& protected_folders);

// Carries out `change` and gives the path the answer names: the destination of a move, else
// the entry made, deleted or saved. `still_allowed` is asked for every folder a deletion walks
// (twice); once it says no, the deletion stops with Forbidden PLACE_STOPPED.
base::Result<std::string> execute_change(PreparedChange change,
                                         const ProtectedFolders& protected_folders,
                                         const KeepGoing& still_allowed);

} // namespace quorvel::agent
