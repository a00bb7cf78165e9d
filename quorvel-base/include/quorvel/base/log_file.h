#pragma once
// A program's log file beside its state: `<state>/logs/<name>.log`, which never grows past
// LOG_FILE_ROTATE_BYTES by much. When a record would take it past that, the file is moved
// aside to `<name>.old.log` (replacing an older one) and a new file begun, so there are never
// more than two. A record is written whole into one file, so a rotation never cuts it.

#include "quorvel/base/error.h"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>

namespace quorvel::base::log {

inline constexpr std::uint64_t LOG_FILE_ROTATE_BYTES = 4 * 1024 * 1024;

// The writer behind the log's file sink; any thread may write.
class RotatingLogFile {
public:
  // Creates the file's folder with its parents and opens the file for appending, created
  // when missing. What it holds already counts toward the rotation; opening never rotates.
  // Fails with the system's error.
  static Result<std::unique_ptr<RotatingLogFile>> open(const std::filesystem::path& path);
  ~RotatingLogFile();
  RotatingLogFile(const RotatingLogFile&) = delete;
  RotatingLogFile& operator=(const RotatingLogFile&) = delete;

  // Writes `record` whole, first moving the file aside when the record would take it past
  // the limit (a file that is empty takes any record). A rotation that fails leaves the writer
  // on the file it had, which takes the record past the limit; the next write tries the
  // rotation again. Fails with the system's error when the record cannot be written.
  Result<void> write(std::string_view record);

  const std::filesystem::path& path() const { return path_; }
  // The open file's descriptor; another after a rotation.
  int descriptor();
  // `name.log` -> `name.old.log`.
  static std::filesystem::path old_path(const std::filesystem::path& path);

private:
  RotatingLogFile(std::filesystem::path path, std::FILE* file, std::uint64_t size)
      : path_(std::move(path)), file_(file), size_(size) {}
  // Moves the file aside and opens a new one; needs mu_.
  Result<void> rotate_locked();

  const std::filesystem::path path_;
  std::mutex mu_;
  std::FILE* file_;    // guarded by mu_; never null
  std::uint64_t size_; // guarded by mu_: what the writer believes the file holds
  // Guarded by mu_: the held file already bears the older name, as the new file could not be
  // made after it was moved aside.
  bool moved_aside_ = false;
};

// Sends the log, from now on, to the file at `path` and, when `also_standard_error`, to
// standard error as well (coloured when `colour`). The filter stays as `init` set it. Fails
// with the error of opening the file; the log then stays where it went before.
Result<void> add_log_file(const std::filesystem::path& path, bool also_standard_error, bool colour);

} // namespace quorvel::base::log
