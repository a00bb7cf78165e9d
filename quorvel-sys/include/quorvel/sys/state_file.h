#pragma once
// Writing state files so that a crash never leaves a torn one.
//
// The new content goes to a temporary file beside the target, is flushed to disk, replaces
// the target by rename, and the folder is flushed so the rename itself survives a power cut.
// Readers therefore see the old file or the new one, never a mix.

#include "quorvel/base/bytes.h"
#include "quorvel/base/error.h"

#include <filesystem>

namespace quorvel::sys {

enum class FileSecrecy {
  Plain,  // 0644
  Secret, // 0600: keys, tokens, sealed passwords
};

// Replaces `path` with `content`. On failure the old file is untouched and the temporary
// file is removed. Fails with the system's error kind, in context "writing <path>".
base::Result<void> write_state_file(const std::filesystem::path& path, base::ByteView content,
                                    FileSecrecy secrecy);

// Creates `path`, or empties it when it is there, writes `content` into it, flushes it to disk
// and closes it. Unlike `write_state_file` it writes the file itself, for a caller that puts
// its own file beside the one it replaces. Fails in context "creating <path>" when the file
// cannot be created, else with the system's error as it is.
base::Result<void> create_and_write_file(const std::filesystem::path& path, base::ByteView content,
                                         FileSecrecy secrecy);

// Creates `path` as a new file (failing if any file of that name is there, also one that appears
// meanwhile), writes `content`, flushes it to disk and closes it. For a file whose first
// content must never replace another's, such as a freshly made key. Fails in context
// "creating <path>" when the file cannot be created (kind AlreadyExists when it is there), else
// with the system's error as it is.
base::Result<void> write_new_file(const std::filesystem::path& path, base::ByteView content,
                                  FileSecrecy secrecy);

// Whether accounts other than the owner may read `path` (its group or everyone has the read
// right). False when it cannot be looked at.
bool readable_by_others(const std::filesystem::path& path);

// Reads a whole file. Fails with kind NotFound when it does not exist.
base::Result<base::Bytes> read_file(const std::filesystem::path& path);

} // namespace quorvel::sys
