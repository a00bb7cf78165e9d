#include "quorvel/sys/log_files.h"

#include "quorvel/base/system_error.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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

class OpenedFile {
public:
  explicit OpenedFile(int fd) : fd_(fd) {}
  OpenedFile(const OpenedFile&) = delete;
  OpenedFile& operator=(const OpenedFile&) = delete;
  ~OpenedFile() { ::close(fd_); }
  int fd() const { return fd_; }

private:
  int fd_;
};

} // namespace

std::optional<PlainFile> check_plain_file(const fs::path& given) {
  std::error_code error;
  const fs::path path = fs::absolute(given, error);
  if (error) {
    return std::nullopt;
  }
  struct stat seen{};
  // The path itself, not what a link at it points to.
  if (::lstat(path.c_str(), &seen) != 0 || !S_ISREG(seen.st_mode)) {
    return std::nullopt;
  }
  const fs::path folder = path.parent_path();
  if (!path.has_filename() || folder == folder.root_path()) {
    return std::nullopt;
  }
  const std::optional<fs::path> file_real = canonical_of(path);
  const std::optional<fs::path> folder_real = canonical_of(folder);
  const std::optional<fs::path> above_real = canonical_of(folder.parent_path());
  if (!file_real || !folder_real || !above_real) {
    return std::nullopt;
  }
  // A link anywhere in the last three places makes one of these differ.
  if (*file_real != *folder_real / path.filename() || file_real->parent_path() != *folder_real ||
      *folder_real != *above_real / folder.filename()) {
    return std::nullopt;
  }
  const auto modified = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(seen.st_mtim.tv_sec) +
          std::chrono::nanoseconds(seen.st_mtim.tv_nsec)));
  return PlainFile{static_cast<std::uint64_t>(seen.st_size), modified};
}

base::Result<void> empty_plain_file(const fs::path& path) {
  // Without blocking, so that a pipe put in the file's place cannot hold the caller.
  const int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // A link at the last step, a folder, or a pipe or device without its other side.
    if (errno == ELOOP || errno == EISDIR || errno == ENXIO) {
      return replaced();
    }
    return base::error_from_errno(errno);
  }
  const OpenedFile file(fd);
  struct stat opened{};
  if (::fstat(file.fd(), &opened) != 0) {
    return base::error_from_errno(errno);
  }
  if (!S_ISREG(opened.st_mode)) {
    return replaced();
  }
  if (::ftruncate(file.fd(), 0) != 0) {
    return base::error_from_errno(errno);
  }
  return base::ok();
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
