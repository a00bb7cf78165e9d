#pragma once
// The last lines of a log file, read from the file itself (never through the log's writer, whose
// lock a failing thread may hold).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace quorvel::mesh::report {

// The last `max_lines` lines of the last `max_bytes` bytes of the file at `path`, without their
// line breaks (and the "\r" before one). A read that starts inside the file drops the line it
// cut in half; bytes that are not UTF-8 read as U+FFFD. Empty when the file cannot be read.
std::vector<std::string> read_log_tail(const std::filesystem::path& path, std::uint64_t max_bytes,
                                       std::size_t max_lines);

} // namespace quorvel::mesh::report
