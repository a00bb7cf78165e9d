#include "quorvel/sys/log_files.h"

#include "quorvel/base/system_error.h"

#include <cstdlib>
#include <memory>

namespace quorvel::sys {
namespace {

namespace fs = std::filesystem;

// The path with every link resolved; none when any part of it cannot be resolved.
std::optional<fs::path> canonical_of(const fs::path& path) {
  const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                             &std::free);
  if (!resolved) {
    return std::nullopt;
  }
  return fs::path(resolved.get());
}

base::Error replaced() {
  return base::Error(std::string(FILE_WAS_REPLACED), base::ErrorKind::InvalidData);
}

// How a log file is opened: to read it, or to empty it.
enum class Use {
  Read,
  Empty,
};

// The log file at `given` opened for `use` as `open_plain_file` says; kind InvalidData with
// FILE_WAS_REPLACED for a link, a folder or anything but a regular file where the file or its
// folder is.
base::Result<OpenFile> open_log_file(const fs::path& given, Use use) {
  std::error_code error;
  const fs::path path = fs::absolute(given, error);
  if (error) {
    return base::error_from_code(error);
  }
  const fs::path folder = path.parent_path();
  if (!path.has_filename() || !folder.has_filename() || folder == folder.root_path()) {
    return replaced();
  }
  // The folder above may be reached through links; from there on nothing is followed.
  const std::optional<fs::path> above_real = canonical_of(folder.parent_path());
  if (!above_real) {
    return base::Error("the folder above the log cannot be resolved", base::ErrorKind::NotFound);
  }
  auto above = FolderHandle::open(*above_real);
  if (!above) {
    return above.error();
  }
  auto logs = above->open_folder(folder.filename().string());
  if (!logs) {
    return logs.error().is(base::ErrorKind::InvalidData) ? replaced() : logs.error();
  }
  const std::string name = path.filename().string();
  auto entry = logs->entry_info(name);
  if (!entry) {
    return entry.error();
  }
  if (entry->type != EntryType::File) {
    return replaced();
  }
  auto file =
      use == Use::Read ? logs->open_file_for_reading(name) : logs->open_file_for_update(name);
  if (!file) {
    return file.error().is(base::ErrorKind::InvalidData) ? replaced() : file.error();
  }
  return file;
}

} // namespace

std::optional<OpenedPlainFile> open_plain_file(const fs::path& path) {
  auto file = open_log_file(path, Use::Read);
  if (!file) {
    return std::nullopt;
  }
  auto info = file->info();
  if (!info) {
    return std::nullopt;
  }
  return OpenedPlainFile{PlainFile{info->size, info->modified}, std::move(*file)};
}

std::optional<PlainFile> check_plain_file(const fs::path& path) {
  auto opened = open_plain_file(path);
  if (!opened) {
    return std::nullopt;
  }
  return opened->facts;
}

base::Result<void> empty_plain_file(const fs::path& path) {
  auto file = open_log_file(path, Use::Empty);
  if (!file) {
    return file.error();
  }
  return file->set_length(0);
}

EmptiedLogs empty_files(std::span<const LogFile> files) {
  EmptiedLogs emptied;
  for (const LogFile& file : files) {
    if (!check_plain_file(file.path)) {
      continue;
    }
    if (base::Result<void> done = empty_plain_file(file.path); done) {
      emptied.cleared.push_back(file.name);
    } else {
      emptied.failed.push_back(file.name + ": " + done.error().chain_text());
    }
  }
  return emptied;
}

} // namespace quorvel::sys
