#pragma once
// The failure of the agent's checks and changes of paths that peers name: a text that names
// the path and the code that the peer's answer carries. The code is an agent error code, or
// `Changed`, the mark of the one failure that is a conflict rather than an error: the file
// changed since the peer read it.
//
// A place failure is a `base::Error` whose reason is a `PlaceError`; its message is the whole
// text.

#include "quorvel/proto/agent_messages.h"

#include "quorvel/base/error.h"

#include <filesystem>
#include <string>
#include <string_view>

namespace quorvel::agent {

struct PlaceError {
  proto::AgentErrorCode code = proto::AgentErrorCode::Io;
  friend bool operator==(const PlaceError&, const PlaceError&) = default;
};

// "{}" is the path.
inline constexpr std::string_view PLACE_REFUSAL =
    "{} holds Quorvel's own keys and settings; it is not available here";
inline constexpr std::string_view PLACE_CHANGED = "{} was changed in the meantime";
inline constexpr std::string_view PLACE_REPLACED = "it was replaced by somebody else";
inline constexpr std::string_view PLACE_ALREADY_EXISTS = "{} already exists";
inline constexpr std::string_view PLACE_NOT_REGULAR =
    "{} is not a regular file (directories are not transferred yet)";
inline constexpr std::string_view PLACE_INTO_ITSELF = "{} cannot be moved into itself";
inline constexpr std::string_view PLACE_OTHER_DISK =
    "{} is on another disk; only copying works between disks";
inline constexpr std::string_view PLACE_TOO_DEEP_TO_DELETE =
    "the folders in {} are too deep to delete";
inline constexpr std::string_view PLACE_NESTED_TOO_DEEPLY = "the folder is nested too deeply";
inline constexpr std::string_view PLACE_STOPPED =
    "stopped while deleting {}; part of it may be gone";
inline constexpr std::string_view PLACE_NO_FOLDER = "the destination has no folder";
inline constexpr std::string_view PLACE_NO_FILE_NAME = "the destination has no file name";
inline constexpr std::string_view PLACE_NOT_IN_FOLDER = "the destination is not in a folder";
inline constexpr std::string_view PLACE_FOLDER_REPLACED =
    "the folder was replaced while it was being opened";

// The context words of failures that wrap a system error: "{word} {path}: {error}".
inline constexpr std::string_view WORD_OPENING = "opening";
inline constexpr std::string_view WORD_CHECKING = "checking";
inline constexpr std::string_view WORD_SAVING = "saving";
inline constexpr std::string_view WORD_MOVING = "moving";
inline constexpr std::string_view WORD_MAKING_FOLDER = "making the folder";
inline constexpr std::string_view WORD_DELETING = "deleting";
inline constexpr std::string_view WORD_CANNOT_LOOK_INTO = "nothing was deleted: cannot look into";
inline constexpr std::string_view WORD_DESTINATION_FOLDER = "destination folder";

// A place failure with `text`.
base::Error place_error(proto::AgentErrorCode code, std::string text);

// The code of a system error: NotFound, PermissionDenied and AlreadyExists keep theirs, every
// other kind is Io. A place failure keeps its own.
proto::AgentErrorCode place_code_of(const base::Error& error);

// "{word} {path}: {error's text}" with the code of `error`.
base::Error wrapped_place_error(std::string_view word, const std::filesystem::path& path,
                                const base::Error& error);

// `PLACE_REFUSAL` for `path`, code PermissionDenied.
base::Error place_refusal(const std::filesystem::path& path);

// "saving {path}: {error}", with the error's code.
base::Error saving_error(const std::filesystem::path& path, const base::Error& error);

} // namespace quorvel::agent
