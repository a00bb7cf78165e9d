#pragma once
// The permission bits a test expects of a file it had made.

#include <filesystem>

namespace quorvel::base::testing {

// The permission bits (those of 0777) of the file at `path`. A file that cannot be read fails
// the running test and gives 0.
unsigned mode_of(const std::filesystem::path& path);

} // namespace quorvel::base::testing
