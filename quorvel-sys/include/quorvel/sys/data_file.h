#pragma once
// A file opened for reading or writing its data in place, for transfers that continue a
// partial file: its length can be cut or extended, its position moved, and its data written
// through to the disk. Every call but `read_cached` blocks; callers run them on the program's
// blocking pool.
// Failures carry the system's error kind and text.

#include "quorvel/base/bytes.h"
#include "quorvel/base/error.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>

namespace quorvel::sys {

class DataFile {
public:
  // Opens `path` for writing, creating it (0644, narrowed by the umask) when it is missing
  // and keeping what it holds.
  static base::Result<DataFile> open_for_writing(const std::filesystem::path& path);
  static base::Result<DataFile> open_for_reading(const std::filesystem::path& path);
  // Opens `path` so that every write goes to its end, creating it (0600) when it is missing.
  static base::Result<DataFile> open_for_appending(const std::filesystem::path& path);

  DataFile(DataFile&& other) noexcept;
  DataFile& operator=(DataFile&& other) noexcept;
  DataFile(const DataFile&) = delete;
  DataFile& operator=(const DataFile&) = delete;
  ~DataFile();

  // Cuts the file to `length` bytes, or extends it with zeros.
  base::Result<void> set_length(std::uint64_t length);
  // Moves the position from which the next read or write goes on.
  base::Result<void> seek(std::uint64_t position);
  // Writes all of `data` at the position and moves it on; kind WriteZero when the file takes
  // nothing.
  base::Result<void> write_all(base::ByteView data);
  // Reads at most `buffer.size()` bytes at the position; 0 at the end of the file.
  base::Result<std::size_t> read(std::span<std::uint8_t> buffer);
  // As `read`, but only from what the system holds in memory already: never waits for the
  // disk, so it may run on a thread that serves connections. nullopt when the bytes at the
  // position are not in memory (or the file system cannot tell): `read` them instead. May give
  // fewer bytes than `read` would, when only the first of them are in memory.
  base::Result<std::optional<std::size_t>> read_cached(std::span<std::uint8_t> buffer);
  // Starts writing the data written so far to the disk and returns without waiting for it, so
  // that a later `sync` has less left to do. Only a hint: what goes wrong is left for `sync`
  // to report.
  void start_writeback();
  // The file's length now.
  base::Result<std::uint64_t> length() const;
  // Writes the file's data through to the disk. May run on one thread while another writes
  // the file, so that what was written so far reaches the disk behind the writes.
  base::Result<void> sync();
  // Closes the file, reporting what closing found.
  base::Result<void> close();

private:
  explicit DataFile(int fd) : fd_(fd) {}

  int fd_ = -1;
};

} // namespace quorvel::sys
