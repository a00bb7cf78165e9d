/*
 * Reads the ends of log files and words their details for display. log_tail_of is the shared core:
 * it limits the read by bytes, then cuts the text to the last lines found by split_log_lines.
 * read_log_tail passes errors on to its caller, whereas read_log_entries leaves out files that
 * cannot be read. In both, the size comes from the facts delivered with the opened file, not from
 * a second look at the path.
 */
#include "quorvel/desktop/logs/log_reading.h"

#include "quorvel/base/clock.h"
#include "quorvel/base/log_file.h"
#include "quorvel/base/utf8_text.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <ctime>

namespace quorvel::desktop {

namespace {

// The end of the open file of `size` bytes as `read_log_tail` words it.
base::Result<std::string> log_tail_of(sys::OpenFile& file, std::uint64_t size, std::uint32_t lines,
                                      std::size_t bytes) {
  const bool starts_inside = size > bytes;
  // A file of 1000 bytes with a limit of 300 is read from 700 on. A smaller file is read from its
  // start.
  const std::uint64_t start = starts_inside ? size - bytes : 0;
  if (auto moved = file.seek(start); !moved) {
    return std::move(moved.error()).context("reading the log");
  }
  base::Result<base::Bytes> read = file.read_up_to(static_cast<std::size_t>(size - start));
  if (!read) {
    return std::move(read.error()).context("reading the log");
  }
  std::string_view text(reinterpret_cast<const char*>(read->data()), read->size());
  // The cut may fall inside a line or a character, so everything up to the first line feed goes.
  // Without a line feed nothing is left, and a cut exactly at a line's start loses that whole
  // line.
  if (starts_inside) {
    const std::size_t feed = text.find('\n');
    text = feed == std::string_view::npos ? std::string_view{} : text.substr(feed + 1);
  }
  std::vector<LogLine> split = split_log_lines(text);
  // Of 10 lines with 3 wanted, the first kept is number 7 counted from 0. Asking for 0 lines gives
  // an empty text.
  const std::size_t first = split.size() > lines ? split.size() - lines : 0;
  std::string joined;
  for (std::size_t at = first; at < split.size(); ++at) {
    if (at > first) {
      joined += '\n';
    }
    joined.append(text.substr(split[at].start, split[at].length));
  }
  // Done last, because the positions in `split` refer to the raw bytes and a replacement may
  // change lengths.
  return base::replace_invalid_utf8(std::move(joined));
}

} // namespace

std::vector<sys::LogFile> list_app_log_files(const std::filesystem::path& current_log) {
  // The older log is where the log file of the base library rotates the current one to.
  return {
      sys::LogFile{std::string(CURRENT_APP_LOG), current_log},
      sys::LogFile{std::string(OLDER_APP_LOG), base::log::RotatingLogFile::old_path(current_log)}};
}

base::Result<std::string> read_log_tail(const std::filesystem::path& path, std::uint32_t lines,
                                        std::size_t bytes) {
  std::optional<sys::OpenedPlainFile> opened = sys::open_plain_file(path);
  if (!opened) {
    // Whatever kept the file from opening is reported as NotFound.
    return base::Error::of_kind(base::ErrorKind::NotFound, "{} is no plain file to read",
                                path.string());
  }
  return log_tail_of(opened->file, opened->facts.size, lines, bytes);
}

std::optional<proto::LogFile> read_log_file_entry(const sys::LogFile& log, std::uint32_t lines) {
  std::optional<sys::OpenedPlainFile> opened = sys::open_plain_file(log.path);
  if (!opened) {
    return std::nullopt;
  }
  base::Result<std::string> text =
      log_tail_of(opened->file, opened->facts.size, lines, LOG_TAIL_BYTES);
  if (!text) {
    return std::nullopt;
  }
  std::optional<std::uint64_t> modified;
  // A time before the epoch has no unsigned value, so the entry goes without one.
  if (opened->facts.modified.time_since_epoch().count() >= 0) {
    modified = base::unix_time_ms(opened->facts.modified);
  }
  return proto::LogFile{.name = log.name,
                        .path = log.path.string(),
                        .size = opened->facts.size,
                        .modified = modified,
                        .text = std::move(*text)};
}

std::vector<proto::LogFile> read_log_entries(std::span<const sys::LogFile> logs,
                                             std::uint32_t lines) {
  std::vector<proto::LogFile> entries;
  for (const sys::LogFile& log : logs) {
    if (std::optional<proto::LogFile> entry = read_log_file_entry(log, lines)) {
      entries.push_back(std::move(*entry));
    }
  }
  // Newest first, files without a time last: 300, none, 500 becomes 500, 300, none. Two files
  // without a time compare as equal, and the stable sort keeps them in the order of `logs`.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const proto::LogFile& a, const proto::LogFile& b) {
                     return a.modified.has_value() && (!b.modified || *a.modified > *b.modified);
                   });
  return entries;
}

// Units step by 1000, not 1024: 999 gives "999 B" and 1500 gives "1.5 KB".
std::string describe_log_size(std::uint64_t bytes) {
  if (bytes < 1000) {
    return fmt::format("{} B", bytes);
  }
  static constexpr std::array<std::string_view, 4> UNITS = {"KB", "MB", "GB", "TB"};
  double value = static_cast<double>(bytes) / 1000;
  std::size_t unit = 0;
  // Stops at the last unit, so larger sizes stay in TB with a number of 1000 or more.
  while (value >= 1000 && unit + 1 < UNITS.size()) {
    value /= 1000;
    ++unit;
  }
  return fmt::format("{:.1f} {}", value, UNITS[unit]);
}

std::string describe_log_file(const proto::LogFile& file) {
  std::string changed;
  if (file.modified) {
    const auto seconds = static_cast<std::time_t>(*file.modified / 1000);
    std::tm local{};
    // When the time cannot be turned into local time, the description goes without the date.
    if (seconds >= 0 && localtime_r(&seconds, &local) != nullptr) {
      changed = fmt::format(" · changed {:%Y-%m-%d %H:%M}", local);
    }
  }
  return fmt::format("{} · {}{}", file.path, describe_log_size(file.size), changed);
}

// Returns positions into `text`, not copies, so they are of use only with the same text.
// "a\r\n\nb" gives start 0 length 1, start 3 length 0 and start 4 length 1. A final line feed adds
// no empty line.
std::vector<LogLine> split_log_lines(std::string_view text) {
  std::vector<LogLine> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t feed = text.find('\n', start);
    const std::size_t end = feed == std::string_view::npos ? text.size() : feed;
    std::size_t length = end - start;
    // The length check comes first: on an empty line the character before `end` belongs to the
    // previous line, or lies before the text.
    if (length > 0 && text[end - 1] == '\r') {
      --length;
    }
    lines.push_back(LogLine{start, length});
    if (feed == std::string_view::npos) {
      break;
    }
    start = feed + 1;
  }
  return lines;
}

} // namespace quorvel::desktop
