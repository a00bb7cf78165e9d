/*
 * Reads at most max_bytes from the end of a file, splits them into lines, passes each through the
 * code point helpers and returns the last max_lines of them; a file that cannot be opened or
 * measured gives no lines.
 */
#include "quorvel/mesh/report/log_tail.h"

#include "quorvel/base/code_points.h"

#include <fstream>

namespace quorvel::mesh::report {

std::vector<std::string> read_log_tail(const std::filesystem::path& path, std::uint64_t max_bytes,
                                       std::size_t max_lines) {
  std::vector<std::string> lines;
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    return lines;
  }
  file.seekg(0, std::ios::end);
  const std::streamoff length = file.tellg();
  if (length < 0) {
    return lines;
  }
  const auto size = static_cast<std::uint64_t>(length);
  // With 1000 bytes and a limit of 300 the read starts at 700; a shorter file is read whole.
  const std::uint64_t start = size > max_bytes ? size - max_bytes : 0;
  file.seekg(static_cast<std::streamoff>(start));
  std::string bytes(static_cast<std::size_t>(size - start), '\0');
  file.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // The file may have shrunk since it was measured. A short read sets eof and fail but not bad, so
  // the bytes that did arrive are kept.
  bytes.resize(static_cast<std::size_t>(file.gcount()));
  if (file.bad()) {
    return lines;
  }
  std::string_view rest = bytes;
  // A start inside the file usually falls in the middle of a line, so everything through the first
  // newline is dropped. Without a newline nothing is left.
  if (start > 0) {
    const std::size_t feed = rest.find('\n');
    rest = feed == std::string_view::npos ? std::string_view() : rest.substr(feed + 1);
  }
  while (!rest.empty()) {
    const std::size_t feed = rest.find('\n');
    // When no newline is left, substr takes the whole remainder, so an unfinished last line counts
    // too.
    std::string_view line = rest.substr(0, feed);
    rest = feed == std::string_view::npos ? std::string_view() : rest.substr(feed + 1);
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    std::string decoded;
    decoded.reserve(line.size());
    for (std::size_t at = 0; at < line.size();) {
      base::append_code_point(decoded, base::next_code_point(line, at));
    }
    lines.push_back(std::move(decoded));
  }
  if (lines.size() > max_lines) {
    lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(max_lines));
  }
  return lines;
}

} // namespace quorvel::mesh::report
