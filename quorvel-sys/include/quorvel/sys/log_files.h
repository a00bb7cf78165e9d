#pragma once
// Log files of this computer that a person empties on request, or that a view reads. A log's
// path is used only while it still names a plain file reached without links: neither the file
// nor its folder may be a symbolic link, and the file must lie in a folder that has a folder
// above it. Each is opened once and used through that descriptor. Every call blocks on the file
// system; callers run them on the blocking pool.

#include "quorvel/sys/folder_handle.h"

#include "quorvel/base/error.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::sys {

// A file that was a plain file when it was checked, and is something else when it is opened.
inline constexpr std::string_view FILE_WAS_REPLACED = "it was replaced";

// What the check of a plain file saw of it.
struct PlainFile {
  std::uint64_t size = 0;
  FileTime modified;
};

// One log file to empty: the name people see and its path.
struct LogFile {
  std::string name;
  std::filesystem::path path;
};

// What emptying a list of log files did: the names of the files emptied, and one text per
// file that could not be, its name, ": " and why.
struct EmptiedLogs {
  std::vector<std::string> cleared;
  std::vector<std::string> failed;

  friend bool operator==(const EmptiedLogs&, const EmptiedLogs&) = default;
};

// A plain file opened for reading, and what its descriptor says of it.
struct OpenedPlainFile {
  PlainFile facts;
  OpenFile file;
};

// The file at `path` opened once when it is safe to use: a regular file in a folder that has a
// folder above it, reached from the canonical path of that folder above without a link (not
// the folder, not the file). None otherwise, also when anything cannot be read or the folder
// has no folder above it (a file directly in "/"). What is read comes from this descriptor, so
// a file swapped for a link afterwards changes nothing.
std::optional<OpenedPlainFile> open_plain_file(const std::filesystem::path& path);

// What `open_plain_file` sees of the file at `path`, none when it refuses it.
std::optional<PlainFile> check_plain_file(const std::filesystem::path& path);

// Cuts the file at `path`, reached as `open_plain_file` reaches it, to nothing through the
// descriptor so opened. Fails with kind InvalidData and `FILE_WAS_REPLACED` when the file or its
// folder is now a link, or the file is a folder or anything but a regular file, and with the
// system's error otherwise.
base::Result<void> empty_plain_file(const std::filesystem::path& path);

// Empties each file in order that `check_plain_file` accepts (one it refuses is in neither
// list); never fails.
EmptiedLogs empty_files(std::span<const LogFile> files);

} // namespace quorvel::sys
