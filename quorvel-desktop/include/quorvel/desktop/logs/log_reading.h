#pragma once
// This app's own log files as the log viewer reads them: the two files beside each other, the
// end of each (a bounded number of bytes and lines, so that a log of any size opens at once),
// and the line above a shown log. Every reader blocks on the file system; the viewer runs them
// on the blocking pool.

#include "quorvel/proto/agent_messages.h"

#include "quorvel/sys/log_files.h"

#include "quorvel/base/error.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::desktop {

// The most bytes read from the end of one local log, and the most lines shown of it; a machine
// is asked for as many lines.
inline constexpr std::size_t LOG_TAIL_BYTES = 512 * 1024;
inline constexpr std::uint32_t LOG_LINES_SHOWN = 400;

inline constexpr std::string_view CURRENT_APP_LOG = "app";
inline constexpr std::string_view OLDER_APP_LOG = "app (older)";

// The current log at `current_log` and the older one beside it (`app.log` gives
// `app.old.log`), in that order.
std::vector<sys::LogFile> list_app_log_files(const std::filesystem::path& current_log);

// The last `lines` lines of the plain file at `path`, read from at most its last `bytes`
// bytes: bytes that are no UTF-8 read as U+FFFD; when the read starts inside the file, the cut
// line before the first line feed is dropped; a line's trailing carriage return is dropped;
// the lines are joined by line feeds, none at the end. Fails when the file cannot be read, or
// is no plain file reached without links.
base::Result<std::string> read_log_tail(const std::filesystem::path& path, std::uint32_t lines,
                                        std::size_t bytes);

// The entry of one log: its size, its time of change in milliseconds since 1970 (none before
// then) and the end `read_log_tail` gives, all from one opening. None when the file is missing,
// is no plain file or cannot be read.
std::optional<proto::LogFile> read_log_file_entry(const sys::LogFile& log, std::uint32_t lines);

// The entries of `logs` that could be read, the last changed first; those without a time of
// change after all the others, in their order.
std::vector<proto::LogFile> read_log_entries(std::span<const sys::LogFile> logs,
                                             std::uint32_t lines);

// The line above a shown log: its path, its size ("812 B", "1.5 KB" … "TB") and, when it has
// one, " · changed " and the local time of its change.
std::string describe_log_file(const proto::LogFile& file);

// The size as `describe_log_file` words it.
std::string describe_log_size(std::uint64_t bytes);

// Where each line of `text` begins and ends, split at line feeds once per delivered text so
// that a frame draws only the lines it shows; a trailing carriage return is no part of a
// line, and a final line feed opens no line.
struct LogLine {
  std::size_t start = 0;
  std::size_t length = 0;
  friend bool operator==(const LogLine&, const LogLine&) = default;
};
std::vector<LogLine> split_log_lines(std::string_view text);

} // namespace quorvel::desktop
