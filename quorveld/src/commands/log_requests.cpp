#include "quorvel/agent/commands/log_requests.h"

#include "quorvel/base/clock.h"

#include <algorithm>
#include <fstream>

namespace quorvel::agent {

namespace {

// The last `lines` lines of the file, reading at most MAX_LOG_TEXT bytes from its end.
std::string tail_of(const std::filesystem::path& path, std::uint64_t size, std::uint32_t lines) {
  std::ifstream file(path, std::ios::binary);
  std::uint64_t start = size > MAX_LOG_TEXT ? size - MAX_LOG_TEXT : 0;
  file.seekg(static_cast<std::streamoff>(start));
  std::string text(static_cast<std::size_t>(size - start), '\0');
  file.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(std::max<std::streamsize>(file.gcount(), 0)));
  // A final line feed ends the last line; it opens no line of its own.
  std::size_t end = text.size();
  if (end > 0 && text[end - 1] == '\n') {
    --end;
  }
  std::size_t cut = end;
  for (std::uint32_t seen = 0; seen < lines; ++seen) {
    std::size_t feed = cut == 0 ? std::string::npos : text.rfind('\n', cut - 1);
    if (feed == std::string::npos) {
      return text;
    }
    cut = feed;
  }
  return text.substr(cut + 1);
}

} // namespace

proto::AgentReply read_log_files(std::span<const sys::LogFile> files, std::uint32_t count) {
  std::uint32_t lines = std::clamp<std::uint32_t>(count, 1, MAX_LOG_LINES);
  proto::AgentReply::Logs logs;
  for (const sys::LogFile& file : files) {
    std::optional<sys::PlainFile> plain = sys::check_plain_file(file.path);
    if (!plain) {
      continue;
    }
    logs.files.push_back(proto::LogFile{.name = file.name,
                                        .path = file.path.string(),
                                        .size = plain->size,
                                        .modified = base::unix_time_ms(plain->modified),
                                        .text = tail_of(file.path, plain->size, lines)});
  }
  return proto::AgentReply{std::move(logs)};
}

proto::AgentReply clear_log_files(std::span<const sys::LogFile> files) {
  sys::EmptiedLogs emptied = sys::empty_files(files);
  return proto::AgentReply{
      proto::AgentReply::LogsCleared{std::move(emptied.cleared), std::move(emptied.failed)}};
}

} // namespace quorvel::agent
