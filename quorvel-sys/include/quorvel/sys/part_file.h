#pragma once
// Writing a file that a person asked for, such as an export into the downloads folder, so that
// a failure never leaves a cut-off file under the name asked for: the content goes to
// "<name>.part" beside it, which takes the name only once all of it is on the disk.

#include "quorvel/base/bytes.h"
#include "quorvel/base/error.h"

#include <filesystem>

namespace quorvel::sys {

// Writes `content` to "<path>.part" (created, or emptied when it is there), flushes it and
// renames it over `path`, replacing a file there. On failure "<path>.part" is removed and
// `path` is as it was. Fails in context "creating <path>" when the part cannot be created, and
// in context "writing <path>" when writing, flushing or renaming fails, each over the system's
// error.
base::Result<void> write_file_through_part(const std::filesystem::path& path,
                                           base::ByteView content);

// The name beside `path` that `write_file_through_part` writes first.
std::filesystem::path part_file_of(const std::filesystem::path& path);

} // namespace quorvel::sys
